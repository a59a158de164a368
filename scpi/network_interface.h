// The network interface an address of this host belongs to: what LXI's identification document
// names, and where VXI-11's broadcast discovery is answered.
#pragma once

#include <optional>
#include <string>

namespace ondix::scpi {

struct NetworkInterface {
  std::string name;     // "eth0"
  std::string mac;      // "02:42:ac:11:00:02", empty when it has none (loopback)
  std::string netmask;  // "255.255.255.0"
  unsigned index = 0;   // the system's interface index
};

// None when no interface of this host has `address` (or the system cannot say).
std::optional<NetworkInterface> InterfaceOf(const std::string& address);

}  // namespace ondix::scpi
