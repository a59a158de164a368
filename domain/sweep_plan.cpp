/*
 * Turns a SweepPlan into the tuning words of one pass. Start, stop and step are scaled to integers
 * over a common power of ten, at most 9 decimals, and held in 128 bits. Linear points are
 * therefore exact fractions for WordFromFraction. Logarithmic points are worked out in long
 * double, and only their ends come exactly from WordFromDecimal. PointsOfStep counts the step
 * case's points and is exported on its own.
 */
#include "domain/sweep_plan.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "domain/frequency.h"
#include "protocol/error.h"

namespace ondix::domain {

namespace {

__extension__ typedef __int128 Wide;

constexpr int MaxDecimals = 9;

Error Conflict(const std::string& message) { return UsageError(message, Fault::Conflict); }

// value * 10^decimals as an integer, which it must be.
Wide ScaledInteger(const Decimal& value, int decimals) {
  // Needs decimals at least the value's own, as CommonDecimals gives: 1.25 (digits 125, exponent
  // -2) at 3 decimals is 1250.
  Wide result = 0;
  for (char c : value.digits) result = result * 10 + (c - '0');
  for (int i = 0; i < value.exponent + decimals; ++i) result *= 10;
  return result;
}

int DecimalsOf(const Decimal& value) { return value.exponent < 0 ? -value.exponent : 0; }

// Only for the powers of a logarithmic sweep: the ends stay exact.
long double Approximate(const Decimal& value) {
  long double result = 0;
  for (char c : value.digits) result = result * 10 + (c - '0');
  return result * std::pow(10.0L, value.exponent);
}

// In range, as the ends were checked.
TuningWord Word(Wide numerator, Wide denominator, const StepSize& step) {
  return *WordFromFraction(static_cast<ExactWide>(numerator), static_cast<ExactWide>(denominator), step);
}

// The most decimals among the values, so that ScaledInteger makes integers of all of them; above 9
// is a Conflict.
int CommonDecimals(const Decimal& a, const Decimal& b, const Decimal* c = nullptr) {
  int decimals = std::max(DecimalsOf(a), DecimalsOf(b));
  if (c != nullptr) decimals = std::max(decimals, DecimalsOf(*c));
  if (decimals > MaxDecimals) throw Conflict("sweep frequencies take at most 9 decimals");
  return decimals;
}

}  // namespace

std::size_t PointsOfStep(const Decimal& start, const Decimal& stop, const Decimal& step) {
  const int decimals = CommonDecimals(start, stop, &step);
  const Wide s = ScaledInteger(step, decimals);
  // A zero step is refused before it can divide.
  if (s <= 0) throw Conflict("a sweep's step must be above 0 Hz");
  const Wide a = ScaledInteger(start, decimals), b = ScaledInteger(stop, decimals);
  const Wide span = b >= a ? b - a : a - b;
  // span / step + 1, truncated: 0 to 10 Hz by 3 gives 4 points (0, 3, 6, 9). Start above stop
  // counts the same, since the span is unsigned.
  if (span / s + 1 > static_cast<Wide>(MaxSweepPoints))
    throw Conflict("the sweep would have more than " + std::to_string(MaxSweepPoints) + " points");
  return static_cast<std::size_t>(span / s + 1);
}

std::vector<TuningWord> SweepWords(const SweepPlan& plan, const StepSize& step) {
  const Decimal highest = HighestFrequency(step);
  if (Compare(plan.start, highest) > 0 || Compare(plan.stop, highest) > 0)
    throw RangeError("the sweep leaves the range " + RangeText(step));
  // Exactly one of step and points must be given.
  if (plan.step.has_value() == plan.points.has_value())
    throw Conflict("a sweep has either a step or a number of points");
  if (plan.points && (*plan.points < 1 || *plan.points > MaxSweepPoints))
    throw Conflict("a sweep has 1 to " + std::to_string(MaxSweepPoints) + " points");

  std::vector<TuningWord> words;
  if (plan.logarithmic) {
    if (!plan.points) throw Conflict("a logarithmic sweep has a number of points, not a step");
    if (plan.start.digits == "0" || plan.stop.digits == "0")
      throw Conflict("a logarithmic sweep cannot start or stop at 0 Hz");
    const long double start = Approximate(plan.start), stop = Approximate(plan.stop);
    // The step size in Hz: significand times 2^-shift over 10^decimals. Each f is divided by it
    // and floored, matching the truncation of exact words.
    const long double stepHz =
        std::ldexp(static_cast<long double>(step.significand), -step.shift) / std::pow(10.0L, step.decimals);
    const std::size_t n = *plan.points;
    for (std::size_t i = 0; i < n; ++i) {
      // Geometric spacing start * (stop/start)^(i/(n-1)); one point is the start.
      const long double f = n == 1 ? start : start * std::pow(stop / start, static_cast<long double>(i) / (n - 1));
      words.push_back(static_cast<TuningWord>(std::floor(f / stepHz)));
    }
    // The ends are exact, whatever the powers gave.
    words.front() = *WordFromDecimal(plan.start, step);
    // With one point, front and back are the same word, so only the start is set.
    if (n > 1) words.back() = *WordFromDecimal(plan.stop, step);
    return words;
  }

  const int decimals = CommonDecimals(plan.start, plan.stop, plan.step ? &*plan.step : nullptr);
  const Wide a = ScaledInteger(plan.start, decimals), b = ScaledInteger(plan.stop, decimals);
  Wide scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;

  if (plan.points) {
    const std::size_t n = *plan.points;
    if (n == 1) return {Word(a, scale, step)};
    for (std::size_t i = 0; i < n; ++i) {
      // (a(n-1) + i(b-a)) / (scale(n-1)) is exactly a at i 0 and b at i n-1: 0 to 1 Hz in 3 points
      // gives 0/2, 1/2 and 2/2 Hz. Because Wide is signed, a stop below the start works the same.
      const Wide numerator = a * static_cast<Wide>(n - 1) + static_cast<Wide>(i) * (b - a);
      words.push_back(Word(numerator, scale * static_cast<Wide>(n - 1), step));
    }
    return words;
  }
  const std::size_t n = PointsOfStep(plan.start, plan.stop, *plan.step);
  const Wide s = ScaledInteger(*plan.step, decimals);
  // Steps run towards stop whichever end is higher, so stop is the last point only when the span
  // is a whole number of steps.
  const Wide direction = b >= a ? 1 : -1;
  for (std::size_t i = 0; i < n; ++i) words.push_back(Word(a + direction * s * static_cast<Wide>(i), scale, step));
  return words;
}

}  // namespace ondix::domain
