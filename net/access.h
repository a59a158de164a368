// Who may connect: the address every transport listens on, the networks besides loopback that
// may connect, and what each admitted socket is set to (no delay, keepalive).
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondix::net {

class ServerLog;

// "ADDR:PORT" ("[v6]:PORT" for IPv6).
struct Endpoint {
  std::string address;
  std::uint16_t port;
};
// Throws Error (Usage) naming --listen.
Endpoint ParseListen(const std::string& text);
// A port number as written: digits only, 0 to 65535.
std::optional<std::uint16_t> PortOf(const std::string& text);

// A network as "ADDR/BITS" (or a single address).
class Network {
 public:
  // False for anything else.
  static bool Parse(const std::string& text, Network& network);
  bool Contains(const std::string& address) const;

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned bits_ = 0;
};

class Access {
 public:
  // From --listen and --allow; throws Error (Usage) for either, and for an address other than
  // loopback without networks allowed.
  Access(const std::string& listen, const std::vector<std::string>& allow);
  const asio::ip::address& Address() const { return address_; }
  std::uint16_t Port() const { return port_; }  // the listen option's
  // The host a resource string names by default: the address, or the host's name for any.
  std::string Host() const;
  bool Allowed(const asio::ip::address& address) const;
  // Lets in a connection from an allowed network, with keepalive, and names it; false (the
  // socket closed, the refusal logged) otherwise. `what` names the transport in the log.
  bool Admit(asio::ip::tcp::socket& socket, const std::string& what, std::string& name, ServerLog& log) const;

 private:
  asio::ip::address address_;
  std::uint16_t port_ = 0;
  std::vector<Network> allowed_;
};

}  // namespace ondix::net
