// The gateway composed once: the instrument server and its rooms (the raw sockets, VXI-11,
// HiSLIP, the web page), announced by DNS-SD where it serves a network. ondix1ctl serve runs it;
// another front end (a device server) builds on the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/bus.h"
#include "raw/raw_socket.h"
#include "scpi/server.h"

namespace ondix::cli {

struct ServeOptions {
  scpi::ServerOptions server;
  raw::Options raw;
  bool vxi11 = true;
  std::uint16_t vxi11Port = 0;  // the core channel's; 0: any free one
  bool hislip = true;
  std::uint16_t hislipPort = 4880;
  bool web = true;
  std::uint16_t webPort = 8080;
  std::vector<std::string> webHosts;
};

class Gateway {
 public:
  // Throws Error (Usage) for bad options, and naming every port that cannot be had, all at once.
  Gateway(const ServeOptions& options, device::Bus& bus);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  scpi::Server& server();
  // Until SIGINT, SIGTERM or SIGHUP.
  void Run();

 private:
  struct Rooms;
  std::unique_ptr<scpi::Server> server_;
  std::unique_ptr<Rooms> rooms_;
};

}  // namespace ondix::cli
