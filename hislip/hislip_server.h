// The instruments as a HiSLIP 2.0 server (IVI-6.1, the High-Speed LAN Instrument Protocol), what
// VISA means by TCPIP::host::hislipN::INSTR (instrument instN; its serial or path serve too): a
// synchronous channel that carries the messages and their responses, and an asynchronous one for
// device clear, the status byte, service requests, locks and the message size, both on port
// 4880. Each session is a SCPI session of its own on the instrument its sub-address names, with
// that instrument's lock. Runs on the server's event loop, on the transport kit.
#pragma once

#include <cstdint>
#include <memory>

#include "scpi/server.h"

namespace ondix::hislip {

inline constexpr std::uint16_t DefaultPort = 4880;

struct Options {
  std::uint16_t port = DefaultPort;  // 0: any free one
};

class Server {
 public:
  // Listens on the instrument server's address; throws Error (Usage) when it cannot.
  Server(scpi::Server& server, Options options);
  ~Server();
  std::uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::hislip
