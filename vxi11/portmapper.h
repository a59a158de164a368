// The portmapper (ONC RPC program 100000, version 2) for a host without rpcbind: on TCP and UDP,
// GETPORT and DUMP name the core channel, and the UDP socket also answers the broadcast GETPORT of
// VXI-11 discovery, from the allowed networks only.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/transport.h"
#include "vxi11/rpc.h"

namespace ondix::vxi11 {

class Portmapper {
 public:
  // Listens on `address`:`port`; throws std::system_error when it cannot.
  Portmapper(net::Kit& kit, const asio::ip::address& address, std::uint16_t port, std::uint16_t corePort);
  ~Portmapper();
  Portmapper(const Portmapper&) = delete;
  Portmapper& operator=(const Portmapper&) = delete;
  void Stop();
  // The reply to one call, on either protocol.
  std::string Answer(const Call& call) const;

 private:
  void AnswerDatagram(std::string_view datagram, const asio::ip::udp::endpoint& from,
                      const std::function<void(const std::string&)>& reply);
  void ServeUdp(std::shared_ptr<std::array<char, 1024>> buffer, std::shared_ptr<asio::ip::udp::endpoint> from);
  void ServeUdpOn(unsigned interface, asio::ip::address_v4 source);

  net::Kit& kit_;
  std::uint16_t port_, corePort_;
  net::Transport tcp_;
  std::unique_ptr<asio::ip::udp::socket> udp_;
  unsigned udpInterface_ = 0;  // the UDP socket takes this interface's datagrams only
};

}  // namespace ondix::vxi11
