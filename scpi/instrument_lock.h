// The instrument's lock (VXI-11's device_lock): while one client holds it, every other client's
// messages wait, whatever transport they come by. Lives on the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondix::scpi {

class InstrumentLock {
 public:
  using Owner = const void*;  // a session, which names the client
  bool FreeFor(Owner who) const { return holder_ == nullptr || holder_ == who; }
  bool Held() const { return holder_ != nullptr; }
  // The client that holds it, for the log and the page; empty when free.
  const std::string& HolderName() const { return name_; }
  // Takes it when free or already held by `who`.
  bool Take(Owner who, std::string name);
  // Releases it if `who` holds it; every waiter is told.
  void Release(Owner who);
  // `then` runs once at the next release, unless `alive` has expired by then.
  void WhenReleased(std::weak_ptr<bool> alive, std::function<void()> then);

 private:
  Owner holder_ = nullptr;
  std::string name_;
  std::vector<std::pair<std::weak_ptr<bool>, std::function<void()>>> waiters_;
};

}  // namespace ondix::scpi
