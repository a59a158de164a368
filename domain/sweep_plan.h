// A sweep's points as tuning words, worked out before it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/limits.h"
#include "protocol/exact_frequency.h"

namespace ondix::domain {

struct SweepPlan {
  Decimal start, stop;
  std::optional<Decimal> step;        // linear steps of this size from start towards stop
  std::optional<std::size_t> points;  // or this many points, start and stop included
  bool logarithmic = false;           // spaced by a constant ratio (with points)
};

// The words of one pass, each truncated to the word below its frequency. Linear points are
// exact; logarithmic ones are worked out in long double between exact ends. Throws Error:
// OutOfRange for a frequency outside the clock's range, Usage (Conflict) for settings that make
// no sweep.
std::vector<TuningWord> SweepWords(const SweepPlan& plan, const StepSize& step);

// The number of points a linear step gives between start and stop; Error (Usage) as above.
std::size_t PointsOfStep(const Decimal& start, const Decimal& stop, const Decimal& step);

}  // namespace ondix::domain
