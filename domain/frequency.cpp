#include "domain/frequency.h"

#include "protocol/error.h"

namespace ondix::domain {

Decimal HighestFrequency(Clock clock) { return DecimalOf(HighestHertz(clock)); }

std::string RangeText(Clock clock) { return "0 to " + std::to_string(HighestHertz(clock)) + " Hz"; }

Frequency FrequencyAt(const Quantity& hertz, Clock clock, std::string_view written) {
  if (hertz.IsNegative() || Compare(hertz.magnitude, HighestFrequency(clock)) > 0)
    throw RangeError("'" + std::string(written) + "' is outside the range " + RangeText(clock));
  return {hertz.magnitude, *WordFromDecimal(hertz.magnitude, clock)};
}

}  // namespace ondix::domain
