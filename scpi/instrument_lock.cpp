#include "scpi/instrument_lock.h"

namespace ondix::scpi {

bool InstrumentLock::Take(Owner who, std::string name) {
  if (!FreeFor(who)) return false;
  holder_ = who;
  name_ = std::move(name);
  return true;
}

void InstrumentLock::Release(Owner who) {
  if (holder_ != who || who == nullptr) return;
  holder_ = nullptr;
  name_.clear();
  // A waiter may take it again, or wait anew, from within.
  for (auto& [alive, then] : std::exchange(waiters_, {}))
    if (!alive.expired()) then();
}

void InstrumentLock::WhenReleased(std::weak_ptr<bool> alive, std::function<void()> then) {
  std::erase_if(waiters_, [](const auto& waiter) { return waiter.first.expired(); });
  waiters_.emplace_back(std::move(alive), std::move(then));
}

}  // namespace ondix::scpi
