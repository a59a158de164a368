/*
 * Parses the --listen and --allow options into an Access, and decides for each accepted socket
 * whether it may stay. ParseListen and PortOf split the listen text into an address and a port.
 * Network::Parse turns each allow entry into address bytes and a prefix length, which Contains
 * compares bit by bit. The Access constructor throws UsageError for a malformed option and for a
 * listen address other than loopback that has no allowed networks. Admit then reads the peer,
 * checks it against loopback and those networks, and sets no-delay and keepalive on each socket it
 * lets in.
 */
#include "net/access.h"

#include <asio/ip/host_name.hpp>

#include "net/limits.h"
#include "net/log.h"
#include "protocol/error.h"

namespace ondix::net {

using asio::ip::tcp;

Endpoint ParseListen(const std::string& text) {
  std::string address, port;
  // A bracketed address is IPv6: "[::1]:5025" gives address "::1" and port "5025", and text
  // without "]:" is refused.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) throw UsageError("--listen wants ADDR:PORT, not '" + text + "'");
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw UsageError("--listen wants ADDR:PORT, not '" + text + "'");
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::error_code error;
  // make_address only checks the text here, and the address is kept as text. Both the address and
  // the port are checked before one shared message is thrown.
  asio::ip::make_address(address, error);
  const auto number = PortOf(port);
  if (error || !number) throw UsageError("--listen wants ADDR:PORT, not '" + text + "'");
  return {address, *number};
}

std::optional<std::uint16_t> PortOf(const std::string& text) {
  // Digits only: no sign, no space, at most five of them.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // At most five digits bounds the value at 99999, so the sum cannot overflow before the range
  // check below, which refuses "65536" and lets "0" through.
  unsigned long number = 0;
  for (char c : text) number = number * 10 + static_cast<unsigned>(c - '0');
  if (number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

bool Network::Parse(const std::string& text, Network& network) {
  // Without a slash, substr(0, npos) takes the whole text, and the network is the single address
  // at full length.
  const auto slash = text.find('/');
  std::error_code error;
  const auto address = asio::ip::make_address(text.substr(0, slash), error);
  if (error) return false;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    network.bytes_.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    network.bytes_.assign(b.begin(), b.end());
  }
  // The default prefix is the whole address: 32 bits for IPv4, 128 for IPv6.
  network.bits_ = static_cast<unsigned>(network.bytes_.size() * 8);
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned value = 0;
    for (char c : bits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > network.bits_) return false;
    network.bits_ = value;
  }
  return true;
}

bool Network::Contains(const std::string& text) const {
  std::error_code error;
  auto address = asio::ip::make_address(text, error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::vector<std::uint8_t> bytes;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  // Differing byte counts mean an IPv4 address never matches an IPv6 network, and the reverse.
  if (bytes.size() != bytes_.size()) return false;
  for (unsigned bit = 0; bit < bits_; ++bit) {
    const unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((bytes[byte] & mask) != (bytes_[byte] & mask)) return false;
  }
  return true;
}

Access::Access(const std::string& listen, const std::vector<std::string>& allow) {
  for (const std::string& text : allow) {
    Network network;
    if (!Network::Parse(text, network)) throw UsageError("--allow wants ADDR/BITS, not '" + text + "'");
    allowed_.push_back(network);
  }
  const Endpoint endpoint = ParseListen(listen);
  address_ = asio::ip::make_address(endpoint.address);
  port_ = endpoint.port;
  if (!address_.is_loopback() && allowed_.empty())
    throw UsageError("listening on " + endpoint.address + " needs --allow with the networks that may connect");
}

std::string Access::Host() const {
  if (address_.is_unspecified()) return asio::ip::host_name();
  return address_.is_v6() ? "[" + address_.to_string() + "]" : address_.to_string();
}

bool Access::Allowed(const asio::ip::address& address) const {
  // Loopback peers, including IPv4 loopback mapped into IPv6, are admitted without any --allow
  // entry.
  if (address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()))
    return true;
  for (const Network& network : allowed_)
    if (network.Contains(address.to_string())) return true;
  return false;
}

bool Access::Admit(tcp::socket& socket, const std::string& what, std::string& name, ServerLog& log) const {
  std::error_code failure, ignored;
  const tcp::endpoint peer = socket.remote_endpoint(failure);
  if (failure) {
    // `what` is joined directly to the text, so it carries its own trailing space ("VXI-11 ").
    log.Event("dropped a " + what + "connection whose address could not be read: " + failure.message());
    socket.close(ignored);
    return false;
  }
  name = peer.address().to_string() + ":" + std::to_string(peer.port());
  if (!Allowed(peer.address())) {
    log.Event("refused " + what + name + ": not in the allowed networks");
    socket.close(ignored);
    return false;
  }
  // A failure to set these options is ignored, and the socket is still admitted.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  // Winsock's setsockopt takes a char pointer where POSIX takes void: a cast both accept.
  const int idle = KeepaliveIdleSeconds, interval = KeepaliveIntervalSeconds, count = KeepaliveProbes;
  // The keepalive timings are set only where the platform defines all three options; a failing
  // setsockopt is not checked.
  const auto set = [&socket](int option, const int& value) {
    setsockopt(socket.native_handle(), IPPROTO_TCP, option, reinterpret_cast<const char*>(&value), sizeof value);
  };
  set(TCP_KEEPIDLE, idle);
  set(TCP_KEEPINTVL, interval);
  set(TCP_KEEPCNT, count);
#endif
  return true;
}

}  // namespace ondix::net
