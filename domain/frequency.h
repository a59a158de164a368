// Frequencies the generator can be set to: the range of each clock and the one check against
// it, giving the exact value and its tuning word together.
#pragma once

#include <string>
#include <string_view>

#include "domain/quantity.h"
#include "protocol/exact_frequency.h"

namespace ondix::domain {

// A frequency within the range, with the word it truncates to, as the window does.
struct Frequency {
  Decimal hertz;
  TuningWord word;
};

// 0 to the highest whole hertz of the step: the words below 2^31, which read back as the
// frequency set.
Decimal HighestFrequency(const StepSize& step);
std::string RangeText(const StepSize& step);  // "0 to 49999991 Hz"

// Throws Error (OutOfRange) naming the range for a value outside it.
Frequency FrequencyAt(const Quantity& hertz, const StepSize& step, std::string_view written);

}  // namespace ondix::domain
