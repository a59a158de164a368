// The sessions of one HiSLIP server: their ids, their slots, and the lookup an asynchronous
// channel pairs by. An id is drawn at random among those not in use, so that it cannot be had by
// counting; a session is counted whole against its address's cap from its Initialize on, with or
// without its asynchronous channel.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "net/slots.h"

namespace ondix::scpi {
class Server;
}  // namespace ondix::scpi
namespace ondix::net {
class ServerLog;
}  // namespace ondix::net

namespace ondix::hislip {

class Session;

class Sessions {
 public:
  explicit Sessions(scpi::Server& server);
  scpi::Server& server() { return server_; }
  net::ServerLog& log();

  // Room for a session from `peer`; false with the reason in `why`.
  bool MakeRoom(const asio::ip::address& peer, const std::string& newcomer, std::string& why);
  std::uint16_t NewId();
  void Add(std::uint16_t id, const std::shared_ptr<Session>& session);
  void Remove(std::uint16_t id, Session& session);
  std::shared_ptr<Session> Find(std::uint16_t id) const;
  // The status byte may have changed: each session whose RQS rose tells its client.
  void StatusChanged();

 private:
  scpi::Server& server_;
  net::Slots slots_;
  std::map<std::uint16_t, std::weak_ptr<Session>> byId_;
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace ondix::hislip
