// The one sweep runner: a state machine that says which word goes out next and when, and is told
// what became of it. The command line drives it with a blocking wait, the server with a timer;
// both get the same points, deadlines, stop, restore and report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/tuning_word.h"

namespace ondix::domain {

// Lateness of each point against its deadline, and the period achieved.
class SweepTiming {
 public:
  using SteadyClock = std::chrono::steady_clock;
  void Point(SteadyClock::time_point deadline, SteadyClock::time_point sent);

  std::uint64_t Points() const { return points_; }
  std::chrono::nanoseconds MeanLateness() const;
  std::chrono::nanoseconds WorstLateness() const { return worst_; }
  // From the first point to the last, per interval; zero with fewer than two points.
  std::chrono::nanoseconds MeanPeriod() const;

 private:
  std::uint64_t points_ = 0;
  std::chrono::nanoseconds total_{0}, worst_{0};
  SteadyClock::time_point first_, last_;
};

class SweepRunner {
 public:
  using SteadyClock = std::chrono::steady_clock;

  enum class Action {
    Point,  // send `word` at `due`
    End,    // at `due`, send `word` when there is one (the output put back), then it is over
  };
  struct Step {
    Action action;
    std::optional<TuningWord> word;
    SteadyClock::time_point due;
    std::uint64_t point = 0;  // the point's number, from 0, over all passes
  };
  enum class Outcome { Running, Completed, Stopped, Failed };

  // `passes` 0: until stopped. `restore`: the word the output goes back to at the end, none to
  // leave it at the last point. Each point is held for `dwell`, the last one too.
  SweepRunner(std::vector<TuningWord> words, std::chrono::nanoseconds dwell, std::uint64_t passes,
              std::optional<TuningWord> restore, SteadyClock::time_point start);
  // A dwell per point (a list's); one dwell stands for every point.
  SweepRunner(std::vector<TuningWord> words, std::vector<std::chrono::nanoseconds> dwells, std::uint64_t passes,
              std::optional<TuningWord> restore, SteadyClock::time_point start);

  bool Finished() const { return finished_; }
  // What to do next; not to be asked once Finished().
  const Step& Next() const { return next_; }
  // The step of Next() went out at `at`.
  void Done(SteadyClock::time_point at);
  // The step of Next() could not be carried out: after a point the output is still put back.
  void Failed();
  // Ends the sweep early: the output is put back at once.
  void Stop(SteadyClock::time_point now);
  // A sweep until stopped ends with the pass it is in, as if it had been given that many.
  void EndAfterThisPass();
  // Each pass starts on this period from the start (a timer trigger); a pass longer than the
  // period starts the next as it ends. Before the first Done().
  void StartPassesEvery(std::chrono::nanoseconds period);

  Outcome Result() const { return outcome_; }
  bool Restored() const { return restored_; }  // the output went back to the restore word
  const SweepTiming& Timing() const { return timing_; }
  std::uint64_t PointsSent() const { return timing_.Points(); }
  std::uint64_t TotalPoints() const { return total_; }  // 0: until stopped
  std::size_t PointsPerPass() const { return words_.size(); }
  // The word the output was last set to by the sweep, none before its first point.
  std::optional<TuningWord> LastWord() const { return last_; }
  // Until the end, from `now`; none for a sweep until stopped. Saturates instead of overflowing.
  std::optional<std::chrono::nanoseconds> TimeLeft(SteadyClock::time_point now) const;

 private:
  SteadyClock::time_point Deadline(std::uint64_t point) const;
  void EndAt(SteadyClock::time_point due);

  std::vector<TuningWord> words_;
  // From a pass's start to each of its points, then to its end: the dwells summed.
  std::vector<long long> offsets_;
  long long period_ = 0;  // from one pass's start to the next
  std::uint64_t total_;
  std::optional<TuningWord> restore_;
  SteadyClock::time_point start_;
  Step next_;
  bool finished_ = false, restored_ = false;
  Outcome outcome_ = Outcome::Running;
  std::optional<TuningWord> last_;
  SweepTiming timing_;
};

}  // namespace ondix::domain
