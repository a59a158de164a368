/*
 * Talks to the host's own portmapper on loopback over UDP: NULL to see whether it answers, SET to
 * register the core channel's TCP port, and UNSET to take it back after a successful SET.
 */
#include "vxi11/registration.h"

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "vxi11/codes.h"
#include "vxi11/rpc.h"

namespace ondix::vxi11 {

using asio::ip::udp;

namespace {

// A call to the system's portmapper on loopback, answered within a short while or not at all.
std::optional<std::string> AskRpcbind(asio::io_context& io, const std::string& call) {
  std::error_code error;
  udp::socket socket(io);
  socket.open(udp::v4(), error);
  if (error) return std::nullopt;
  socket.send_to(asio::buffer(call), udp::endpoint(asio::ip::address_v4::loopback(), PortmapperPort), 0, error);
  if (error) return std::nullopt;
  socket.non_blocking(true, error);
  char reply[512];
  // Polls up to 30 times at 10 ms, about 300 ms in all; any error but would_block gives up at
  // once.
  for (int tries = 0; tries < 30; ++tries) {
    const std::size_t n = socket.receive(asio::buffer(reply), 0, error);
    if (!error) return std::string(reply, n);
    if (error != asio::error::would_block) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// A call of the portmapper's program: its header, with no credentials.
XdrWriter PortmapCall(std::uint32_t xid, std::uint32_t procedure) {
  XdrWriter call;
  // The xid, 0 for a call message, the RPC version, program, version and procedure, then AUTH_NONE
  // credentials and verifier as flavor 0 with length 0.
  call.Uint(xid)
      .Uint(0)
      .Uint(RpcVersion)
      .Uint(PortmapperProgram)
      .Uint(PortmapperVersion)
      .Uint(procedure)
      .Uint(0)
      .Uint(0)
      .Uint(0)
      .Uint(0);
  return call;
}

}  // namespace

bool Registration::RpcbindRuns(asio::io_context& io) {
  return AskRpcbind(io, PortmapCall(1, PortmapNull).Data()).has_value();
}

bool Registration::Register(asio::io_context& io, std::uint16_t corePort) {
  const auto reply = AskRpcbind(
      io, PortmapCall(2, PortmapSet).Uint(CoreProgram).Uint(ChannelVersion).Uint(ProtocolTcp).Uint(corePort).Data());
  // An accepted reply has a 24-byte header (xid, message type, reply state, verifier flavor and
  // length, accept state) and then the XDR bool result, so byte 27 is its low byte: 1 when rpcbind
  // took the mapping.
  registered_ = reply && reply->size() >= 28 && static_cast<unsigned char>((*reply)[27]) == 1;
  return registered_;
}

// So that no client is sent to a port nobody serves.
void Registration::Withdraw(asio::io_context& io) {
  if (!registered_) return;
  std::error_code ignored;
  udp::socket socket(io);
  socket.open(udp::v4(), ignored);
  const std::string call =
      PortmapCall(2, PortmapUnset).Uint(CoreProgram).Uint(ChannelVersion).Uint(ProtocolTcp).Uint(0).Data();
  socket.send_to(asio::buffer(call), udp::endpoint(asio::ip::address_v4::loopback(), PortmapperPort), 0, ignored);
  registered_ = false;
}

}  // namespace ondix::vxi11
