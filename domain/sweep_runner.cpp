/*
 * Steps a fixed list of words through passes. The constructor sums the dwells into offsets within
 * a pass. Next() holds one pending Point or End step, which each Done, Failed, Stop or
 * EndAfterThisPass call replaces or ends. Each deadline comes from the start time, the pass period
 * and the offsets, not from when earlier points went out, so lateness does not pile up;
 * SweepTiming records each point's lateness against it. Time arithmetic saturates instead of
 * overflowing.
 */
#include "domain/sweep_runner.h"

#include <algorithm>
#include <limits>

namespace ondix::domain {

void SweepTiming::Point(SteadyClock::time_point deadline, SteadyClock::time_point sent) {
  // Early points count as 0, so the mean and worst measure only lateness.
  const auto late = std::max<std::chrono::nanoseconds>(sent - deadline, std::chrono::nanoseconds{0});
  if (points_ == 0) first_ = sent;
  last_ = sent;
  ++points_;
  total_ += late;
  worst_ = std::max(worst_, late);
}

std::chrono::nanoseconds SweepTiming::MeanLateness() const {
  if (points_ == 0) return std::chrono::nanoseconds{0};
  return std::chrono::nanoseconds(total_.count() / static_cast<long long>(points_));
}

std::chrono::nanoseconds SweepTiming::MeanPeriod() const {
  if (points_ < 2) return std::chrono::nanoseconds{0};
  // Points sent at 0, 10 and 20 ms give 20 / 2 = 10 ms.
  return std::chrono::nanoseconds((last_ - first_).count() / static_cast<long long>(points_ - 1));
}

namespace {

// a * b nanoseconds, or the largest value when that would overflow.
long long Saturated(std::uint64_t a, long long b) {
  constexpr long long most = std::numeric_limits<long long>::max();
  // A zero or negative factor gives 0.
  if (a == 0 || b <= 0) return 0;
  if (a > static_cast<std::uint64_t>(most / b)) return most;
  return static_cast<long long>(a) * b;
}

}  // namespace

SweepRunner::SweepRunner(std::vector<TuningWord> words, std::chrono::nanoseconds dwell, std::uint64_t passes,
                         std::optional<TuningWord> restore, SteadyClock::time_point start)
    : SweepRunner(std::move(words), std::vector{dwell}, passes, restore, start) {}

SweepRunner::SweepRunner(std::vector<TuningWord> words, std::vector<std::chrono::nanoseconds> dwells,
                         std::uint64_t passes, std::optional<TuningWord> restore, SteadyClock::time_point start)
    : words_(std::move(words)), total_(passes * words_.size()), restore_(restore), start_(start) {
  constexpr long long most = std::numeric_limits<long long>::max();
  offsets_.push_back(0);
  for (std::size_t i = 0; i < words_.size(); ++i) {
    // Negative dwells count as 0, and an empty list as 0 for each point; a list of more than one
    // needs an entry per word. Dwells of 1, 2 and 3 ms give offsets 0, 1, 3, 6.
    const long long dwell = std::max<long long>(dwells.empty() ? 0 : dwells[dwells.size() == 1 ? 0 : i].count(), 0);
    offsets_.push_back(offsets_.back() > most - dwell ? most : offsets_.back() + dwell);
  }
  // Unless StartPassesEvery changes it, a pass starts as the previous one ends.
  period_ = offsets_.back();
  // An empty word list is completed at once, and next_ is left unset.
  if (words_.empty()) {
    finished_ = true;
    outcome_ = Outcome::Completed;
    return;
  }
  next_ = {Action::Point, words_[0], start_, 0};
}

void SweepRunner::StartPassesEvery(std::chrono::nanoseconds period) {
  // Never shorter than a pass. The pending step's deadline is recomputed with the new period.
  period_ = std::max<long long>(period.count(), offsets_.back());
  if (!finished_) next_.due = Deadline(next_.point);
}

SweepRunner::SteadyClock::time_point SweepRunner::Deadline(std::uint64_t point) const {
  const std::uint64_t n = words_.size();
  // The end of the last pass: its last point held for its dwell.
  const bool end = total_ != 0 && point == total_;
  // For the end, the previous pass is taken at its full length. With 3 words, offsets 0, 1, 3, 6
  // ms and period 6, Deadline(4) is 6 + 1 = 7 ms; with 2 passes, Deadline(6) is 6 + 6 = 12 ms.
  const long long pass = Saturated(end ? point / n - 1 : point / n, period_);
  const long long within = end ? offsets_.back() : offsets_[point % n];
  const long long offset =
      pass > std::numeric_limits<long long>::max() - within ? std::numeric_limits<long long>::max() : pass + within;
  // Capped at what still fits after start_ in the clock's time_point.
  const long long room = (SteadyClock::time_point::max() - start_).count();
  return start_ + SteadyClock::duration(std::min(offset, room));
}

void SweepRunner::EndAt(SteadyClock::time_point due) { next_ = {Action::End, restore_, due, timing_.Points()}; }

void SweepRunner::Done(SteadyClock::time_point at) {
  if (finished_) return;
  // An End that goes out keeps a Stopped or Failed outcome; the output counts as restored only
  // when the step carried a word.
  if (next_.action == Action::End) {
    finished_ = true;
    restored_ = next_.word.has_value();
    if (outcome_ == Outcome::Running) outcome_ = Outcome::Completed;
    return;
  }
  timing_.Point(next_.due, at);
  last_ = next_.word;
  const std::uint64_t following = next_.point + 1;
  // The last point is held for its dwell too: N points last N dwells.
  if (total_ != 0 && following == total_) return EndAt(Deadline(following));
  // Points past a pass wrap to its first word.
  next_ = {Action::Point, words_[following % words_.size()], Deadline(following), following};
}

void SweepRunner::Failed() {
  if (finished_) return;
  outcome_ = Outcome::Failed;
  // A failed point still ends with the restore, due when that point was. A failed End finishes
  // without restoring.
  if (next_.action == Action::End) {
    finished_ = true;  // the output could not be put back either
    return;
  }
  EndAt(next_.due);
}

void SweepRunner::Stop(SteadyClock::time_point now) {
  if (finished_) return;
  if (outcome_ == Outcome::Running) outcome_ = Outcome::Stopped;
  // An End already due at or before now is kept; a pending point or a later End becomes an End
  // now.
  if (next_.action == Action::Point || next_.due > now) EndAt(now);
}

void SweepRunner::EndAfterThisPass() {
  if (finished_ || next_.action != Action::Point) return;
  const std::uint64_t n = words_.size();
  // The pass the next point belongs to; a pass just ended is the one "in".
  const std::uint64_t point = next_.point;
  // Rounds the next point up to a multiple of n, with point 0 in the first pass. With 3 words,
  // next point 4 gives 6, and next point 3 gives 3, the pass just finished. A total that already
  // ends no later is kept.
  const std::uint64_t end = point == 0 ? n : ((point - 1) / n + 1) * n;
  if (total_ != 0 && total_ <= end) return;
  total_ = end;
  // When that pass is over, its End is due at the end of its last dwell; otherwise Done reaches
  // it.
  if (point >= total_) EndAt(Deadline(total_));
}

std::optional<std::chrono::nanoseconds> SweepRunner::TimeLeft(SteadyClock::time_point now) const {
  if (finished_) return std::chrono::nanoseconds{0};
  // A sweep until stopped that has been stopped holds an End step, so it still reports its time
  // left.
  if (total_ == 0 && next_.action == Action::Point) return std::nullopt;
  const SteadyClock::time_point end = next_.action == Action::End ? next_.due : Deadline(total_);
  return std::max<std::chrono::nanoseconds>(end - now, std::chrono::nanoseconds{0});
}

}  // namespace ondix::domain
