/*
 * Keeps either one client's exclusive hold or several clients' shared hold under one key, plus a
 * queue of waits that are retried whenever a hold is released. Acquire grants at once when it can
 * and reports TimedOut for a timeout of zero or less. Otherwise it queues an attempt, capped per
 * peer and in total, with a timer that removes the attempt and reports TimedOut. Release runs the
 * attempts queued at that moment in arrival order and erases each one that succeeds. A Wait handle
 * holds the queue weakly plus its id, so cancelling it after the lock is gone does nothing.
 */
#include "scpi/instrument_lock.h"

#include <asio/steady_timer.hpp>
#include <utility>
#include <vector>

#include "net/limits.h"

namespace ondix::scpi {

// The waits in the order they came, by a number that is never used again: removal in O(log n),
// and a wait's handle finds only its own entry.
struct InstrumentLock::Queue {
  // Only bounded entries count in perPeer and bounded; an AtRelease entry is in neither.
  struct Entry {
    std::string peer;  // empty: not bounded
    bool bounded = false;
    std::function<bool()> attempt;  // true: the wait is over
    std::unique_ptr<asio::steady_timer> timer;
  };
  std::map<std::uint64_t, Entry> entries;
  std::map<std::string, std::size_t> perPeer;
  std::size_t bounded = 0;
  // Ids start at 1, so the id 0 an emptied Wait keeps never matches an entry.
  std::uint64_t next = 1;

  // An unknown id does nothing, so a timer and a Cancel may both erase the same wait. A peer's
  // count leaves the map at zero.
  void Erase(std::uint64_t id) {
    const auto found = entries.find(id);
    if (found == entries.end()) return;
    if (found->second.bounded) {
      --bounded;
      if (--perPeer[found->second.peer] == 0) perPeer.erase(found->second.peer);
    }
    entries.erase(found);
  }
};

// Cancels its own wait first, so an overwritten handle leaves no entry queued; the moved-from
// handle keeps id 0.
InstrumentLock::Wait& InstrumentLock::Wait::operator=(Wait&& other) noexcept {
  if (this != &other) {
    Cancel();
    queue_ = std::move(other.queue_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void InstrumentLock::Wait::Cancel() {
  if (const auto queue = queue_.lock()) queue->Erase(id_);
  queue_.reset();
  id_ = 0;
}

// False once its entry is gone: granted, timed out, cancelled, or the lock destroyed.
bool InstrumentLock::Wait::Waiting() const {
  const auto queue = queue_.lock();
  return queue && queue->entries.contains(id_);
}

InstrumentLock::InstrumentLock(asio::io_context& io) : io_(io), queue_(std::make_shared<Queue>()) {}

InstrumentLock::~InstrumentLock() = default;

// Without an exclusive holder, the sharers are joined, e.g. "a, b (shared)"; with no holder at all
// the name is empty.
std::string InstrumentLock::HolderName() const {
  if (holder_ != nullptr) return name_;
  std::string names;
  for (const auto& [who, name] : shared_) names += (names.empty() ? "" : ", ") + name;
  return shared_.empty() ? names : names + " (shared)";
}

// A sole shared holder taking it again upgrades to exclusive; any other sharer, or another
// exclusive holder, refuses.
bool InstrumentLock::Take(Owner who, std::string name) {
  if (holder_ == who) return true;
  if (holder_ != nullptr || shared_.size() > 1 || (shared_.size() == 1 && !shared_.contains(who))) return false;
  shared_.clear();  // its own shared lock becomes exclusive
  holder_ = who;
  name_ = std::move(name);
  return true;
}

// The first sharer sets the key; later ones join only with the same key, and never while anyone
// holds it exclusively.
bool InstrumentLock::TakeShared(Owner who, const std::string& key, std::string name) {
  if (holder_ != nullptr || (!shared_.empty() && key != key_)) return false;
  key_ = key;
  shared_[who] = std::move(name);
  return true;
}

// A null owner, or one holding nothing, releases nothing and runs no waits.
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
  // The waits there now try in turn: the first may take it, and the rest wait on. An attempt may
  // end any wait, its own too, or add one; each runs out of its entry, so that ending its own
  // wait does not destroy it while it runs.
  const auto queue = queue_;
  // The ids are copied first, so waits added by an attempt are not tried in this round.
  std::vector<std::uint64_t> ids;
  ids.reserve(queue->entries.size());
  for (const auto& [id, entry] : queue->entries) ids.push_back(id);
  for (const std::uint64_t id : ids) {
    auto found = queue->entries.find(id);
    if (found == queue->entries.end()) continue;
    auto attempt = std::move(found->second.attempt);
    const bool over = attempt();
    // Found again because the attempt may have erased its own entry or others.
    found = queue->entries.find(id);
    if (found == queue->entries.end()) continue;
    if (over) {
      queue->Erase(id);
    } else {
      found->second.attempt = std::move(attempt);
    }
  }
  return released;
}

// Past either cap it returns an empty Wait, which Acquire detects through Waiting().
InstrumentLock::Wait InstrumentLock::Add(const std::string* peer, std::function<bool()> attempt) {
  Queue& queue = *queue_;
  if (peer != nullptr) {
    if (queue.bounded >= net::LockWaiters.total) return {};
    const auto count = queue.perPeer.find(*peer);
    if (count != queue.perPeer.end() && count->second >= net::LockWaiters.perPeer) return {};
    ++queue.bounded;
    ++queue.perPeer[*peer];
  }
  const std::uint64_t id = queue.next++;
  auto& entry = queue.entries[id];
  entry.bounded = peer != nullptr;
  if (peer != nullptr) entry.peer = *peer;
  entry.attempt = std::move(attempt);
  return Wait(queue_, id);
}

InstrumentLock::Wait InstrumentLock::Watch(const std::string& peer, std::function<bool()> attempt) {
  return Add(&peer, std::move(attempt));
}

InstrumentLock::Wait InstrumentLock::AtRelease(std::function<void()> then) {
  return Add(nullptr, [then = std::move(then)] {
    then();
    return true;
  });
}

std::size_t InstrumentLock::Waiting() const { return queue_->entries.size(); }

InstrumentLock::Wait InstrumentLock::Acquire(Owner who, std::string name, const std::string& peer, std::string key,
                                             std::chrono::milliseconds timeout, std::function<void(Outcome)> done) {
  // Captures by value, since the queued attempt may run after this call returns.
  const auto take = [this, who, name, key] { return key.empty() ? Take(who, name) : TakeShared(who, key, name); };
  if (take()) {
    done(Outcome::Granted);
    return {};
  }
  if (timeout.count() <= 0) {
    done(Outcome::TimedOut);
    return {};
  }
  Wait wait = Add(&peer, [take, done] {
    if (!take()) return false;
    done(Outcome::Granted);
    return true;
  });
  if (!wait.Waiting()) {
    done(Outcome::Refused);
    return {};
  }
  auto& timer = queue_->entries[wait.id_].timer;
  // The wait is capped at net::MaxWaitMs whatever the client asked.
  timer = std::make_unique<asio::steady_timer>(io_, std::min(timeout, std::chrono::milliseconds(net::MaxWaitMs)));
  // Skips a cancelled timer and a wait that already ended, so done is never called twice.
  timer->async_wait([queue = std::weak_ptr<Queue>(queue_), id = wait.id_, done](const std::error_code& error) {
    const auto q = queue.lock();
    if (error || !q || !q->entries.contains(id)) return;
    q->Erase(id);
    done(Outcome::TimedOut);
  });
  return wait;
}

}  // namespace ondix::scpi
