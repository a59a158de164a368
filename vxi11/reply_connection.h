// A connection of the abort channel or of the portmapper over TCP: record-marked calls, one
// reply each, read only while the peer takes its replies.
#pragma once

#include <functional>
#include <string>

#include "net/transport.h"
#include "vxi11/rpc.h"

namespace ondix::vxi11 {

class ReplyConnection final : public net::Connection {
 public:
  using Answer = std::function<std::string(const Call&)>;
  // `inUse`: whether the connection is needed though quiet (an abort channel while its client
  // has links), so that it neither idles out nor gives way.
  ReplyConnection(net::Transport& transport, asio::ip::tcp::socket socket, std::string name, Answer answer,
                  std::function<bool(const asio::ip::address&)> inUse = {})
      : Connection(transport, std::move(socket), std::move(name)),
        answer_(std::move(answer)),
        inUse_(std::move(inUse)) {}

 private:
  void Received(std::string_view data) override {
    if (!records_.Feed(data, 1024)) return Close(": a record too large");
    while (auto record = records_.Next()) {
      Touch();
      std::string rejected;
      const auto call = ParseCall(*record, rejected);
      if (!call && rejected.empty()) return Close(": not an RPC call");
      Send(Framed(call ? answer_(*call) : rejected));
    }
  }
  bool WantsInput() const override { return Pending() == 0; }
  bool Busy() const override { return inUse_ && inUse_(PeerAddress()); }

  Answer answer_;
  std::function<bool(const asio::ip::address&)> inUse_;
  RecordReader records_;
};

}  // namespace ondix::vxi11
