// Slots with caps in total and per peer address, for anything a client holds: a connection, a
// VXI-11 link, a HiSLIP session. At a cap the idlest member gives way to a newcomer, one of the
// same peer's first; when every member is busy the newcomer is refused.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <set>
#include <string>

#include "net/limits.h"

namespace ondix::net {

class ServerLog;
using SteadyClock = std::chrono::steady_clock;

class Slot {
 public:
  virtual ~Slot() = default;
  virtual const asio::ip::address& PeerAddress() const = 0;
  // Holds its slot and does nothing: it may give way.
  virtual bool Idle() const = 0;
  virtual SteadyClock::time_point LastActive() const = 0;
  // Gives its slot up; `why` ends its log line.
  virtual void GiveWay(const std::string& why) = 0;
};

class Slots {
 public:
  // `what` starts the log lines ("HiSLIP "), `noun` counts the members ("sessions").
  Slots(std::string what, std::string noun, Caps caps) : what_(std::move(what)), noun_(std::move(noun)), caps_(caps) {}
  // Room for one more from `peer`; false, logged, when every member that holds it back is busy,
  // with the reason in `why` ("8 sessions from 10.0.0.1 are open and busy").
  bool MakeRoom(const asio::ip::address& peer, const std::string& newcomer, ServerLog& log, std::string* why = nullptr);
  void Add(Slot& member) { members_.insert(&member); }
  void Remove(Slot& member) { members_.erase(&member); }
  std::size_t Count() const { return members_.size(); }
  std::size_t From(const asio::ip::address& peer) const;
  const Caps& caps() const { return caps_; }

 private:
  std::string what_, noun_;
  Caps caps_;
  std::set<Slot*> members_;
};

}  // namespace ondix::net
