/*
 * Serves the portmapper on TCP and UDP: TCP connections hand each parsed call to Answer, and UDP
 * datagrams go through AnswerDatagram, which checks the sender's network first. On Linux, when
 * listening on one unicast IPv4 address, the UDP socket is bound to the wildcard with IP_PKTINFO
 * so broadcasts arrive, and ServeUdpOn drops datagrams from other interfaces and replies from the
 * listen address. Otherwise ServeUdp receives on a socket bound to the address itself. Each loop
 * rearms itself until Stop closes the socket.
 */
#include "vxi11/portmapper.h"

#include <asio.hpp>
#include <cstring>

#include "net/access.h"
#include "net/log.h"
#include "scpi/network_interface.h"
#include "vxi11/codes.h"
#include "vxi11/reply_connection.h"

namespace ondix::vxi11 {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

#if defined(__linux__)
// A message header for recvmsg and sendmsg: a peer, one buffer, and room for IP_PKTINFO.
msghdr PacketHeader(sockaddr_in& peer, iovec& io, char* control, std::size_t controlSize) {
  msghdr header{};
  header.msg_name = &peer;
  header.msg_namelen = sizeof peer;
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = controlSize;
  return header;
}

#endif

}  // namespace

Portmapper::Portmapper(net::Kit& kit, const asio::ip::address& address, std::uint16_t port, std::uint16_t corePort)
    : kit_(kit), port_(port), corePort_(corePort), tcp_(kit, "portmapper ", net::PortmapperConnections) {
  tcp_.Listen(tcp::endpoint(address, port));
  udp_ = std::make_unique<udp::socket>(kit.io);
  udp_->open(address.is_v6() ? udp::v6() : udp::v4());
  udp_->set_option(udp::socket::reuse_address(true));
  udp_->non_blocking(true);
  // A unicast IPv4 address of an interface: the wildcard, and only that interface answered.
#if defined(__linux__)
  if (address.is_v4() && !address.is_loopback() && !address.to_v4().is_unspecified())
    if (const auto found = scpi::InterfaceOf(address.to_string())) udpInterface_ = found->index;
  // udpInterface_ stays 0 for loopback, the wildcard, IPv6 or an address no interface has, and the
  // socket is then bound to the address as given.
  if (udpInterface_ != 0) {
    const int on = 1;
    // Makes recvmsg report each datagram's arrival interface, which ServeUdpOn compares with
    // udpInterface_.
    setsockopt(udp_->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    udp_->bind(udp::endpoint(asio::ip::address_v4::any(), port));
  } else
#endif
  {
    udp_->bind(udp::endpoint(address, port));
  }
  tcp_.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    return std::make_shared<ReplyConnection>(tcp_, std::move(socket), std::move(name),
                                             [this](const Call& call) { return Answer(call); });
  });
#if defined(__linux__)
  if (udpInterface_ != 0) {
    ServeUdpOn(udpInterface_, address.to_v4());
    return;
  }
#endif
  // The buffer and sender endpoint live in shared pointers captured by each pending receive, so
  // they outlive every asynchronous wait.
  ServeUdp(std::make_shared<std::array<char, 1024>>(), std::make_shared<udp::endpoint>());
}

Portmapper::~Portmapper() = default;

void Portmapper::Stop() {
  std::error_code ignored;
  tcp_.Stop();
  if (udp_) udp_->close(ignored);
}

std::string Portmapper::Answer(const Call& call) const {
  if (call.program != PortmapperProgram) return Reply(call.xid, Accept::ProgramUnavailable);
  // A wrong version gets a mismatch reply naming 2 as both the lowest and the highest version
  // served.
  if (call.version != PortmapperVersion) return MismatchReply(call.xid, PortmapperVersion, PortmapperVersion);
  XdrReader in(call.arguments);

  switch (call.procedure) {
    case PortmapNull: return Reply(call.xid, Accept::Success);
    case PortmapGetPort: {
      const std::uint32_t program = in.Uint(), version = in.Uint(), protocol = in.Uint();
      if (in.Failed()) return Reply(call.xid, Accept::GarbageArguments);
      std::uint32_t port = 0;
      // Anything not served here gets port 0, which the portmapper protocol reads as not
      // registered; the portmapper itself matches on program and version only, so its port is
      // given for either protocol.
      if (program == CoreProgram && version == ChannelVersion && protocol == ProtocolTcp) port = corePort_;
      if (program == PortmapperProgram && version == PortmapperVersion) port = port_;
      return Reply(call.xid, Accept::Success, XdrWriter().Uint(port).Data());
    }
    case PortmapDump: {
      XdrWriter list;
      const auto entry = [&](std::uint32_t program, std::uint32_t version, std::uint32_t protocol, std::uint32_t port) {
        // Each entry is preceded by TRUE, XDR's mark that another item follows; the FALSE after
        // the last entry ends the list.
        list.Bool(true).Uint(program).Uint(version).Uint(protocol).Uint(port);
      };
      entry(PortmapperProgram, PortmapperVersion, ProtocolTcp, port_);
      entry(PortmapperProgram, PortmapperVersion, ProtocolUdp, port_);
      entry(CoreProgram, ChannelVersion, ProtocolTcp, corePort_);
      list.Bool(false);
      return Reply(call.xid, Accept::Success, list.Data());
    }
    case PortmapSet:
    // Both answer FALSE, so no program can be registered or unregistered here.
    case PortmapUnset: return Reply(call.xid, Accept::Success, XdrWriter().Bool(false).Data());  // no other program's
    default: return Reply(call.xid, Accept::ProcedureUnavailable);
  }
}

// One datagram to the portmapper, answered when its sender is in the allowed networks.
void Portmapper::AnswerDatagram(std::string_view datagram, const udp::endpoint& from,
                                const std::function<void(const std::string&)>& reply) {
  // Datagrams from outside the allowed networks are dropped silently, before any parsing.
  if (!kit_.access.Allowed(from.address())) return;
  std::string rejected;
  const auto call = ParseCall(datagram, rejected);
  // A datagram that is not a well-formed call may still get ParseCall's rejection reply; an empty
  // one means no reply at all.
  const std::string answer = call ? Answer(*call) : rejected;
  if (!answer.empty()) reply(answer);
  if (call && call->procedure == PortmapGetPort && call->program == PortmapperProgram)
    kit_.log.Command("VXI-11 portmapper: GETPORT from " + from.address().to_string());
}

void Portmapper::ServeUdp(std::shared_ptr<std::array<char, 1024>> buffer, std::shared_ptr<udp::endpoint> from) {
  udp_->async_receive_from(asio::buffer(*buffer), *from,
                           [this, buffer, from](const std::error_code& error, std::size_t n) {
                             // Stop closing the socket aborts the receive; returning here ends the
                             // loop instead of rearming it on a closed socket.
                             if (error == asio::error::operation_aborted || !udp_ || !udp_->is_open()) return;
                             // Broadcast discovery comes this way too. Never blocks the loop: a reply the socket has
                             // no room for is dropped, as UDP may.
                             if (!error)
                               AnswerDatagram({buffer->data(), n}, *from, [this, from](const std::string& reply) {
                                 std::error_code ignored;
                                 udp_->send_to(asio::buffer(reply), *from, 0, ignored);
                               });
                             // Rearmed after any other error too, so one bad receive does not stop
                             // the service.
                             ServeUdp(buffer, from);
                           });
}

#if defined(__linux__)
// Listening on one address of an interface, the portmapper's socket is bound to every address,
// since Linux delivers no broadcast to a socket bound to a unicast one; what did not come in on
// that interface is dropped, and replies leave from the listen address.
void Portmapper::ServeUdpOn(unsigned interface, asio::ip::address_v4 source) {
  udp_->async_wait(udp::socket::wait_read, [this, interface, source](const std::error_code& error) {
    if (error == asio::error::operation_aborted || !udp_ || !udp_->is_open()) return;
    // Up to 64 datagrams are read per wake-up, without blocking, until none is left; then the wait
    // is rearmed, so one busy sender cannot hold the loop.
    for (int datagrams = 0; datagrams < 64; ++datagrams) {
      char data[1024], control[CMSG_SPACE(sizeof(in_pktinfo))];
      sockaddr_in peer{};
      iovec io{data, sizeof data};
      msghdr message = PacketHeader(peer, io, control, sizeof control);
      const ssize_t n = recvmsg(udp_->native_handle(), &message, MSG_DONTWAIT);
      if (n < 0) break;
      unsigned arrived = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
          arrived = static_cast<unsigned>(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
      // A datagram with no IP_PKTINFO leaves arrived at 0 and is dropped like one from another
      // interface.
      if (arrived != interface) continue;
      const udp::endpoint from(asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
      // The callback captures peer by reference; AnswerDatagram calls it before returning, while
      // peer is still in scope.
      AnswerDatagram({data, static_cast<std::size_t>(n)}, from, [this, &peer, source](const std::string& reply) {
        char out[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec body{const_cast<char*>(reply.data()), reply.size()};
        msghdr answer = PacketHeader(peer, body, out, sizeof out);
        cmsghdr* c = CMSG_FIRSTHDR(&answer);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // ipi_spec_dst makes the reply leave from the listen address although the socket is bound
        // to the wildcard; ipi_ifindex stays 0.
        info.ipi_spec_dst.s_addr = htonl(source.to_uint());
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        sendmsg(udp_->native_handle(), &answer, MSG_DONTWAIT);
      });
    }
    ServeUdpOn(interface, source);
  });
}
#endif

}  // namespace ondix::vxi11
