// `ondix1ctl serve`: the generator as a SCPI instrument on a raw TCP socket (port 5025 by
// custom). One event loop carries out every session's commands one at a time on the one
// generator; each answer goes to the session that asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "device/bus.h"
#include "device/sequences.h"

namespace ondix::scpi {

struct ServerOptions {
  std::string device;
  device::Timeouts timeouts;
  std::string listen = "127.0.0.1:5025";
  std::vector<std::string> allow;  // networks, besides loopback, that may connect
  bool verbose = false;
  std::string version;
  // A session without a complete message this long gives up its slot; zero: never.
  std::chrono::seconds idleTimeout = std::chrono::minutes(5);
};

inline constexpr std::size_t MaxSessions = 32;         // raw-socket sessions in all
inline constexpr std::size_t MaxSessionsPerPeer = 16;  // of them from one address

class Instrument;
class ServerLog;

// The instrument as a server: one event loop, the generator, the networks that may connect, and
// the transports that feed its sessions: the raw socket here, others (VXI-11, the web page)
// beside it. Runs until SIGINT, SIGTERM or SIGHUP; then every transport closes its sessions, a
// sweep ends, and the output is left at the stored word.
class Server {
 public:
  // Throws Error (Usage) for bad options and when it cannot listen.
  Server(const ServerOptions& options, device::Bus& bus);
  ~Server();

  asio::io_context& io();
  Instrument& instrument();
  ServerLog& log();
  const ServerOptions& options() const;
  // The address every transport listens on, and the raw socket's port on it.
  asio::ip::address Address() const;
  std::uint16_t RawPort() const;
  bool Allowed(const asio::ip::address& address) const;
  // Lets in a connection from an allowed network, with keepalive, and names it; false (the
  // socket closed, the refusal logged) otherwise. `what` names the transport in the log.
  bool Admit(asio::ip::tcp::socket& socket, const std::string& what, std::string& name);
  // Runs at the stop, before the generator is shut down: a transport closes its sessions.
  void AtStop(std::function<void()> close);
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The raw socket alone.
void Serve(const ServerOptions& options);

// Parses "ADDR:PORT" ("[v6]:PORT" for IPv6); throws Error (Usage).
struct Endpoint {
  std::string address;
  std::uint16_t port;
};
Endpoint ParseListen(const std::string& text);

// A network as "ADDR/BITS" (or a single address); false for anything else.
class Network {
 public:
  static bool Parse(const std::string& text, Network& network);
  bool Contains(const std::string& address) const;

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned bits_ = 0;
};

}  // namespace ondix::scpi
