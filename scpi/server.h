// `ondix1ctl serve`: the generator as a SCPI instrument on a raw TCP socket (port 5025 by
// custom). One event loop carries out every session's commands one at a time on the one
// generator; each answer goes to the session that asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

inline constexpr std::size_t MaxSessions = 32;
inline constexpr std::size_t MaxMessageBytes = 4096;
inline constexpr std::size_t MaxPendingOutput = 64 * 1024;

// Runs until SIGINT or SIGTERM; then ends a sweep, leaves the output at the stored word and
// closes every session. Throws Error (Usage) for bad options and when it cannot listen.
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
