// One HiSLIP session: the SCPI session on its instrument, and what its two channels share (the
// client's message id, MAV, the largest message the client takes, the lock wait, the status
// byte last told). It belongs to the address that opened it; it lives while its synchronous
// channel does, and its asynchronous channel only pairs with it.
#pragma once

#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "hislip/channel.h"
#include "hislip/codec.h"
#include "net/slots.h"
#include "scpi/instrument_lock.h"

namespace ondix::scpi {
class Instrument;
class Served;
class Session;
}  // namespace ondix::scpi

namespace ondix::hislip {

class Channel;
class Sessions;

class Session final : public net::Slot, public std::enable_shared_from_this<Session> {
 public:
  enum class State { Pairing, Open, Closed };  // Pairing: no asynchronous channel yet

  Session(Sessions& sessions, std::uint16_t id, const std::shared_ptr<Channel>& sync, scpi::Served& served);
  ~Session() override;
  // Once made and counted: waits for its asynchronous channel, within a few seconds.
  void Start();

  std::uint16_t Id() const { return id_; }
  State state() const { return state_; }
  // AsyncInitialize: only from the address that opened it, and only while it has none.
  bool Pair(const std::shared_ptr<Channel>& async);
  // A channel closes: the other goes with it.
  void Closed(Channel::Role role);

  void Synchronous(const Header& h, std::string_view payload);
  void Asynchronous(const Header& h, std::string_view payload);
  // Room in the SCPI session for another message.
  bool WantsInput() const;
  // Carries out a message, or waits for the lock.
  bool Busy() const;
  // Traffic on either channel: the other, quiet meanwhile, is not idle.
  void Touch();
  // A rise of RQS is told on the asynchronous channel.
  void CheckServiceRequest();

  const asio::ip::address& PeerAddress() const override { return peer_; }
  // A session gives its slot up only when it closes or idles out: a newcomer is told there is no
  // room (FatalError) rather than take a session its client still means to use.
  bool Idle() const override { return false; }
  net::SteadyClock::time_point LastActive() const override { return lastActive_; }
  void GiveWay(const std::string& why) override;

 private:
  void Lock(const Header& h, std::string_view key);
  void Respond(std::string text);  // a response of the SCPI session, as Data and DataEnd
  void ToAsync(const std::string& message);
  std::string LockName() const;

  Sessions& sessions_;
  std::uint16_t id_;
  State state_ = State::Pairing;
  asio::ip::address peer_;
  std::string name_;  // the synchronous channel's peer, for the log
  std::weak_ptr<Channel> sync_, async_;
  scpi::Instrument& instrument_;
  std::unique_ptr<scpi::Session> scpi_;
  std::uint32_t messageId_;              // of the client's latest Data, DataEnd or Trigger
  std::uint64_t clientMaximum_;          // the most a Data message to the client carries
  bool responseUnread_ = false;          // MAV: a response sent, no RMT-delivered since
  std::uint8_t lastStatus_ = 0;          // as last told on the asynchronous channel
  scpi::InstrumentLock::Wait lockWait_;  // AsyncLock's, at most one
  asio::steady_timer pairing_;
  net::SteadyClock::time_point lastActive_ = net::SteadyClock::now();
};

}  // namespace ondix::hislip
