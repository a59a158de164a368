// The core channel registered with the system's rpcbind, where one runs on this host, so that
// the standard portmapper on port 111 sends clients here; taken back at the stop.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>

namespace ondix::vxi11 {

class Registration {
 public:
  // Whether rpcbind answers on loopback's portmapper port.
  static bool RpcbindRuns(asio::io_context& io);
  // False when rpcbind refused it.
  bool Register(asio::io_context& io, std::uint16_t corePort);
  void Withdraw(asio::io_context& io);
  bool Registered() const { return registered_; }

 private:
  bool registered_ = false;
};

}  // namespace ondix::vxi11
