/*
 * Turns a sweep plan into the tuning words for a clock, each word the frequency divided by the
 * clock's exact step and truncated. Linear sweeps are done in 128-bit integers on the plan's
 * decimals scaled to a common power of ten, so each point is exact before it is truncated;
 * logarithmic ones use long double, with both ends then converted exactly. SweepTiming gathers,
 * point by point, how late each send was against its deadline and the mean spacing of the sends.
 */
#include "cli/sweep.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace ondix::cli {

namespace {

// __int128 is a GCC and Clang extension; __extension__ keeps pedantic warnings off it.
__extension__ typedef __int128 Wide;

constexpr int MaxDecimals = 9;

// value * 10^decimals as an integer, which it must be.
Wide ScaledInteger(const Decimal& value, int decimals) {
  Wide result = 0;
  for (char c : value.digits) result = result * 10 + (c - '0');
  for (int i = 0; i < value.exponent + decimals; ++i) result *= 10;
  return result;
}

// 12.5 has 1 decimal; 1k, with a positive exponent, has none.
int DecimalsOf(const Decimal& value) { return value.exponent < 0 ? -value.exponent : 0; }

TuningWord Word(Wide numerator, Wide denominator, const ExactStep& step) {
  // The step in hertz is significand / 2^shift, so this is numerator / denominator divided by the
  // step; the non-negative integer division truncates, as the window does.
  return static_cast<TuningWord>((numerator << step.shift) / (denominator * step.significand));
}

}  // namespace

std::vector<TuningWord> SweepWords(const SweepPlan& plan, Clock clock) {
  const ExactStep step = StepOf(clock);
  const Decimal highest = DecimalOf(HighestHertz(clock));
  // Zero is the lower end; only the upper bound is checked here.
  if (Compare(plan.start, highest) > 0 || Compare(plan.stop, highest) > 0)
    throw SweepError("the sweep leaves the range 0 to " + std::to_string(HighestHertz(clock)) + " Hz");
  // Neither or both of --step and --points is refused.
  if (plan.step.has_value() == plan.points.has_value())
    throw SweepError("give the sweep either --step or --points");
  if (plan.points && (*plan.points < 1 || *plan.points > MaxSweepPoints))
    throw SweepError("--points wants 1 to " + std::to_string(MaxSweepPoints));

  std::vector<TuningWord> words;
  if (plan.logarithmic) {
    if (!plan.points) throw SweepError("--log wants --points");
    // Zero is recognised by its digits; a geometric sweep cannot reach or leave it.
    if (plan.start.digits == "0" || plan.stop.digits == "0") throw SweepError("a logarithmic sweep cannot start or stop at 0 Hz");
    const long double start = std::stold(DecimalText(plan.start)), stop = std::stold(DecimalText(plan.stop));
    const long double stepHz = std::ldexp(static_cast<long double>(step.significand), -step.shift);
    const std::size_t n = *plan.points;
    for (std::size_t i = 0; i < n; ++i) {
      // Points spaced by a constant ratio: start · (stop/start)^(i/(n−1)), so 10 to 1000 over 3
      // points gives 10, 100 and 1000.
      const long double f = n == 1 ? start : start * std::pow(stop / start, static_cast<long double>(i) / (n - 1));
      words.push_back(static_cast<TuningWord>(std::floor(f / stepHz)));
    }
    // The ends are exact, whatever the powers gave.
    words.front() = *WordFromDecimal(plan.start, clock);
    if (n > 1) words.back() = *WordFromDecimal(plan.stop, clock);
    return words;
  }

  // All values are scaled by the largest decimals among them: a start of 1.5 with a stop of 10.25
  // gives 2 decimals, so 150 and 1025 over a scale of 100.
  int decimals = std::max(DecimalsOf(plan.start), DecimalsOf(plan.stop));
  if (plan.step) decimals = std::max(decimals, DecimalsOf(*plan.step));
  if (decimals > MaxDecimals) throw SweepError("sweep frequencies take at most 9 decimals");
  const Wide a = ScaledInteger(plan.start, decimals), b = ScaledInteger(plan.stop, decimals);
  Wide scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;

  if (plan.points) {
    const std::size_t n = *plan.points;
    if (n == 1) return {Word(a, scale, step)};
    for (std::size_t i = 0; i < n; ++i) {
      // Point i is (a(n−1) + i(b−a)) / (scale(n−1)), exact before truncation, so no error adds up:
      // 0 to 1000 Hz over 3 points gives 0/2, 2000/4... that is, 0, 500 and 1000 Hz.
      const Wide numerator = a * static_cast<Wide>(n - 1) + static_cast<Wide>(i) * (b - a);
      words.push_back(Word(numerator, scale * static_cast<Wide>(n - 1), step));
    }
    return words;
  }
  const Wide s = ScaledInteger(*plan.step, decimals);
  // A step of 0 would never end the loop.
  if (s <= 0) throw SweepError("--step wants a frequency above 0");
  const Wide span = b >= a ? b - a : a - b;
  // The count is known before the loop, so the vector never grows past MaxSweepPoints.
  if (span / s + 1 > static_cast<Wide>(MaxSweepPoints))
    throw SweepError("the sweep would have more than " + std::to_string(MaxSweepPoints) + " points");
  const Wide direction = b >= a ? 1 : -1;
  // Offsets run by the step up to the span, so STOP is reached only if the span is a multiple of
  // the step: 0 to 10 by 3 gives 0, 3, 6, 9. direction makes a falling sweep step downwards.
  for (Wide offset = 0; offset <= span; offset += s) words.push_back(Word(a + direction * offset, scale, step));
  return words;
}

void SweepTiming::Point(Clock::time_point deadline, Clock::time_point sent) {
  // A send before its deadline counts as 0 late, not as negative.
  const auto late = std::max<std::chrono::nanoseconds>(sent - deadline, std::chrono::nanoseconds{0});
  // The first send is kept for MeanPeriod.
  if (points_ == 0) first_ = sent;
  last_ = sent;
  ++points_;
  total_ += late;
  worst_ = std::max(worst_, late);
}

std::chrono::nanoseconds SweepTiming::MeanLateness() const {
  // No points: 0, not a division by zero.
  if (points_ == 0) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(total_ / points_);
}

std::chrono::nanoseconds SweepTiming::MeanPeriod() const {
  if (points_ < 2) return std::chrono::nanoseconds{0};
  // n points have n−1 gaps between them; fewer than two points give 0.
  return std::chrono::duration_cast<std::chrono::nanoseconds>((last_ - first_) / (points_ - 1));
}

}  // namespace ondix::cli
