#include "scpi/network_interface.h"

namespace ondix::scpi {

// Not looked up on Windows: the document then names no interface, and discovery answers on the
// listen address's own socket.
std::optional<NetworkInterface> InterfaceOf(const std::string&) { return std::nullopt; }

}  // namespace ondix::scpi
