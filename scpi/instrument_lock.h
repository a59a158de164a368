// The instrument's lock (VXI-11's device_lock, HiSLIP's AsyncLock): while one client holds it
// exclusively, or a group of clients holds it shared under one key, every other client's messages
// wait, whatever transport they come by. Lives on the event loop.
//
// A client that waits for it holds a Wait: the wait ends, and is gone from the lock at once, when
// it is granted, when it times out, or when its handle is cancelled or destroyed (its session
// closed). Waits are bounded per instrument and per peer, and none of them keeps itself alive.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ondix::scpi {

class InstrumentLock {
  struct Queue;

 public:
  using Owner = const void*;  // a session, which names the client
  enum class Released { Nothing, Exclusive, Shared };
  enum class Outcome { Granted, TimedOut, Refused };

  // One wait at the lock; empty when refused or ended.
  class Wait {
   public:
    Wait() = default;
    Wait(Wait&& other) noexcept { *this = std::move(other); }
    Wait& operator=(Wait&& other) noexcept;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() { Cancel(); }
    // Ends the wait without a word to its client.
    void Cancel();
    bool Waiting() const;

   private:
    friend class InstrumentLock;
    Wait(std::weak_ptr<Queue> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}
    std::weak_ptr<Queue> queue_;
    std::uint64_t id_ = 0;
  };

  explicit InstrumentLock(asio::io_context& io);
  ~InstrumentLock();
  InstrumentLock(const InstrumentLock&) = delete;
  InstrumentLock& operator=(const InstrumentLock&) = delete;

  bool FreeFor(Owner who) const {
    if (holder_ != nullptr) return holder_ == who;
    return shared_.empty() || shared_.contains(who);
  }
  bool Held() const { return holder_ != nullptr || !shared_.empty(); }
  bool HeldBy(Owner who) const { return holder_ == who || shared_.contains(who); }
  bool Exclusive() const { return holder_ != nullptr; }
  std::size_t Holders() const { return (holder_ != nullptr ? 1 : 0) + shared_.size(); }
  // The client that holds it, for the log and the page; empty when free.
  std::string HolderName() const;
  // Takes it exclusively when nobody else holds it in any form.
  bool Take(Owner who, std::string name);
  // Joins the shared lock under `key` when nobody holds it exclusively and no other key holds it.
  bool TakeShared(Owner who, const std::string& key, std::string name);
  // Releases what `who` holds; the waits are told, in the order they came.
  Released Release(Owner who);

  // Takes the lock for `who`, exclusively (`key` empty) or shared under `key`: now, or at a
  // release within `timeout`. `done` runs once, from within this call when it is settled at once,
  // and never after the wait was cancelled: Granted, TimedOut, or Refused when this instrument or
  // `peer` has as many waits as net/limits.h allows. The wait is counted against `peer`, the
  // client's address.
  Wait Acquire(Owner who, std::string name, const std::string& peer, std::string key, std::chrono::milliseconds timeout,
               std::function<void(Outcome)> done);
  // A client's wait of its own making (VXI-11's write that waits for the lock to be free):
  // `attempt` runs at each release until it says the wait is over; the wait counts against the
  // same bounds. An empty Wait when refused.
  Wait Watch(const std::string& peer, std::function<bool()> attempt);
  // A session whose messages are held by another's lock: `then` runs once at the next release.
  // Not bounded here: a session has one, and sessions are bounded by their slots.
  Wait AtRelease(std::function<void()> then);
  // The waits now, for the tests and the log.
  std::size_t Waiting() const;

 private:
  Wait Add(const std::string* peer, std::function<bool()> attempt);

  Owner holder_ = nullptr;
  std::string name_;
  std::string key_;                      // of the shared lock
  std::map<Owner, std::string> shared_;  // its holders, with their names
  asio::io_context& io_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace ondix::scpi
