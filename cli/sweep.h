// A sweep: its points as tuning words, worked out before it starts, and the timing it achieved.
// Shared by `ondix1ctl sweep` and the server's SWEep subsystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "protocol/exact_frequency.h"

namespace ondix::cli {

inline constexpr std::size_t MaxSweepPoints = 1000000;

struct SweepPlan {
  Decimal start, stop;
  std::optional<Decimal> step;     // linear steps of this size from start towards stop
  std::optional<std::size_t> points;  // or this many points, start and stop included
  bool logarithmic = false;        // spaced by a constant ratio (with points)
};

class SweepError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The words of one pass, each truncated to the word below its frequency. Linear points are
// exact; logarithmic ones are worked out in long double. Throws SweepError.
std::vector<TuningWord> SweepWords(const SweepPlan& plan, Clock clock);

// Lateness of each point against its deadline, and the period achieved.
class SweepTiming {
 public:
  using Clock = std::chrono::steady_clock;
  void Point(Clock::time_point deadline, Clock::time_point sent);

  std::size_t Points() const { return points_; }
  std::chrono::nanoseconds MeanLateness() const;
  std::chrono::nanoseconds WorstLateness() const { return worst_; }
  // From the first point to the last, per interval; zero with fewer than two points.
  std::chrono::nanoseconds MeanPeriod() const;

 private:
  std::size_t points_ = 0;
  std::chrono::nanoseconds total_{0}, worst_{0};
  Clock::time_point first_, last_;
};

}  // namespace ondix::cli
