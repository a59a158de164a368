// The instrument's lock (VXI-11's device_lock, HiSLIP's AsyncLock): while one client holds it
// exclusively, or a group of clients holds it shared under one key, every other client's messages
// wait, whatever transport they come by. Lives on the event loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ondix::scpi {

class InstrumentLock {
 public:
  using Owner = const void*;  // a session, which names the client
  enum class Released { Nothing, Exclusive, Shared };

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
  // Releases what `who` holds; every waiter is told.
  Released Release(Owner who);
  // `then` runs once at the next release, unless `alive` has expired by then.
  void WhenReleased(std::weak_ptr<bool> alive, std::function<void()> then);
  // A client that waits for the lock: `attempt` runs at each release, until it says the wait is
  // over (it took the lock, or gave up) or `alive` has expired. Waiters go in the order they came.
  void WhileWaiting(std::weak_ptr<bool> alive, std::function<bool()> attempt);

 private:
  Owner holder_ = nullptr;
  std::string name_;
  std::string key_;                       // of the shared lock
  std::map<Owner, std::string> shared_;   // its holders, with their names
  std::vector<std::pair<std::weak_ptr<bool>, std::function<void()>>> waiters_;
  std::vector<std::pair<std::weak_ptr<bool>, std::function<bool()>>> attempts_;
};

}  // namespace ondix::scpi
