/*
 * Checks a requested frequency against a step's range, from 0 to the highest whole hertz, and
 * pairs the accepted value with its tuning word.
 */
#include "domain/frequency.h"

#include "protocol/error.h"

namespace ondix::domain {

Decimal HighestFrequency(const StepSize& step) { return DecimalOf(HighestWholeHertz(step)); }

std::string RangeText(const StepSize& step) { return "0 to " + std::to_string(HighestWholeHertz(step)) + " Hz"; }

Frequency FrequencyAt(const Quantity& hertz, const StepSize& step, std::string_view written) {
  // Negative values and values above the highest whole hertz are refused before any word is
  // computed.
  if (hertz.IsNegative() || Compare(hertz.magnitude, HighestFrequency(step)) > 0)
    throw RangeError("'" + std::string(written) + "' is outside the range " + RangeText(step));
  return {hertz.magnitude, *WordFromDecimal(hertz.magnitude, step)};
}

}  // namespace ondix::domain
