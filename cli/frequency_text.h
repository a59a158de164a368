// Frequencies as typed on the command line: 1000, 1000.5, 1k, 2.5M, 10MHz, 12.5 kHz.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/exact_frequency.h"

namespace ondix::cli {

// The value in hertz, exactly; empty for a text that is not a frequency. A unit may follow the
// number, with or without a space: Hz, k or kHz, M or MHz, in any case but for M alone ("m"
// could be milli).
std::optional<Decimal> ParseFrequency(std::string_view text);

// The word for `text` at `clock`; throws std::invalid_argument with a one-line message for a
// text that is not a frequency or lies outside 0 ... HighestHertz(clock).
TuningWord WordForFrequency(const std::string& text, Clock clock);
Decimal FrequencyInRange(const std::string& text, Clock clock);

}  // namespace ondix::cli
