// The instruments as VXI-11 devices (TCP/IP Instrument Protocol, VXIbus Consortium): one core and
// one abort channel over ONC RPC for all of them, each link a SCPI session of its own on the
// instrument its device name names (instN, a serial, a path), with that instrument's lock,
// and the portmapper through which clients find the core channel, registered with the system's
// rpcbind or, without one, served here on port 111 (TCP and UDP; the UDP one also answers the
// broadcast GETPORT of VXI-11 discovery). Everything runs on the server's event loop.
#pragma once

#include <cstdint>
#include <memory>

#include "scpi/server.h"
#include "vxi11/codes.h"

namespace ondix::vxi11 {

struct Options {
  std::uint16_t corePort = 0;  // 0: any free one, found through the portmapper
  std::uint16_t portmapperPort = PortmapperPort;
};

class Server {
 public:
  // Listens on the instrument server's address; throws Error (Usage) when it cannot.
  Server(scpi::Server& server, Options options);
  ~Server();
  std::uint16_t CorePort() const;

  struct Impl;  // the channels, the links, and how clients find the core channel

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::vxi11
