// Every VXI-11 link of the server, whichever core connection made it: by id, for the abort
// channel; their slots, capped in total and per peer; and the watch that closes a link left
// idle and frees the lock of a client gone quiet with its connection still open.
#pragma once

#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "net/slots.h"
#include "scpi/instrument.h"
#include "scpi/session.h"

namespace ondix::scpi {
class Server;
}  // namespace ondix::scpi

namespace ondix::vxi11 {

class CoreConnection;

struct Link final : net::Slot {
  std::int32_t id = 0;
  CoreConnection* owner = nullptr;
  scpi::Instrument* instrument = nullptr;  // the one its device name named
  std::unique_ptr<scpi::Session> session;
  std::deque<std::string> output;  // responses not yet read, each with its line end
  std::size_t outputBytes = 0, readOffset = 0;
  std::function<void()> wake;                                   // a read waiting for a response
  std::function<void()> abort;                                  // ends the call of this link that waits, with Aborted
  std::function<void()> ready;                                  // a write waiting for room in the session
  bool waiting = false;                                         // a call of this link waits
  net::SteadyClock::time_point used = net::SteadyClock::now();  // its last call
  bool Busy() const { return waiting || !output.empty() || !session->Idle(); }
  scpi::InstrumentLock& Lock() const { return instrument->Lock(); }
  // A link that holds the lock never gives way: its client would lose the lock unawares.
  bool Idle() const override { return !Busy() && !Lock().HeldBy(session->LockOwner()); }
  const asio::ip::address& PeerAddress() const override;
  net::SteadyClock::time_point LastActive() const override { return used; }
  void GiveWay(const std::string& why) override;
};

class Links {
 public:
  explicit Links(scpi::Server& server);
  scpi::Server& server() { return server_; }
  net::ServerLog& log();

  // Room for a new link: at a cap the link idle the longest gives way, one of the same peer's
  // first.
  bool MakeRoom(const asio::ip::address& peer, const std::string& newcomer);
  std::int32_t NewId() { return next_++; }
  void Add(Link& link);
  void Remove(Link& link);
  Link* Find(std::int32_t id) const;
  bool AnyFrom(const asio::ip::address& peer) const;
  // Once a second, while the idle time-out is not zero.
  void Watch();
  void Stop() { watch_.cancel(); }

 private:
  scpi::Server& server_;
  net::Slots slots_;
  std::map<std::int32_t, Link*> byId_;
  std::int32_t next_ = 1;
  asio::steady_timer watch_;
};

}  // namespace ondix::vxi11
