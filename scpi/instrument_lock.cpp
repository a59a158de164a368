#include "scpi/instrument_lock.h"

#include <utility>

namespace ondix::scpi {

std::string InstrumentLock::HolderName() const {
  if (holder_ != nullptr) return name_;
  std::string names;
  for (const auto& [who, name] : shared_) names += (names.empty() ? "" : ", ") + name;
  return shared_.empty() ? names : names + " (shared)";
}

bool InstrumentLock::Take(Owner who, std::string name) {
  if (holder_ == who) return true;
  if (holder_ != nullptr || shared_.size() > 1 || (shared_.size() == 1 && !shared_.contains(who))) return false;
  shared_.clear();  // its own shared lock becomes exclusive
  holder_ = who;
  name_ = std::move(name);
  return true;
}

bool InstrumentLock::TakeShared(Owner who, const std::string& key, std::string name) {
  if (holder_ != nullptr || (!shared_.empty() && key != key_)) return false;
  key_ = key;
  shared_[who] = std::move(name);
  return true;
}

InstrumentLock::Released InstrumentLock::Release(Owner who) {
  Released released = Released::Nothing;
  if (who != nullptr && holder_ == who) {
    holder_ = nullptr;
    name_.clear();
    released = Released::Exclusive;
  } else if (who != nullptr && shared_.erase(who) > 0) {
    released = Released::Shared;
  }
  if (released == Released::Nothing) return released;
  // The clients that wait try in turn; the first may take it, and the rest wait on. One may
  // also wait anew from within.
  auto attempts = std::exchange(attempts_, {});
  std::erase_if(attempts, [](auto& waiter) { return waiter.first.expired() || waiter.second(); });
  attempts_.insert(attempts_.begin(), attempts.begin(), attempts.end());
  for (auto& [alive, then] : std::exchange(waiters_, {}))
    if (!alive.expired()) then();
  return released;
}

void InstrumentLock::WhenReleased(std::weak_ptr<bool> alive, std::function<void()> then) {
  std::erase_if(waiters_, [](const auto& waiter) { return waiter.first.expired(); });
  waiters_.emplace_back(std::move(alive), std::move(then));
}

void InstrumentLock::WhileWaiting(std::weak_ptr<bool> alive, std::function<bool()> attempt) {
  std::erase_if(attempts_, [](const auto& waiter) { return waiter.first.expired(); });
  attempts_.emplace_back(std::move(alive), std::move(attempt));
}

}  // namespace ondix::scpi
