// Values as typed on ondix1ctl's command line: frequencies (1000, 1000.5, 1k, 2.5M, 10MHz,
// "12.5 kHz", 1mHz), durations (20ms, 1.5s; milliseconds without a unit) and counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "domain/frequency.h"

namespace ondix::cli {

// The quantities with the command line's units. Each throws Error: Usage for a text that is no
// such value, OutOfRange outside its range.
domain::Quantity FrequencyQuantity(const std::string& text);
domain::Frequency FrequencyValue(const std::string& text, const StepSize& step);
std::chrono::nanoseconds DurationValue(const std::string& text, std::chrono::nanoseconds most);
std::uint64_t CountValue(const std::string& text, std::uint64_t least, std::uint64_t most);

// The units, for help texts.
inline constexpr const char* FrequencyUnitsHelp = "Hz, k or kHz, M or MHz, G or GHz; m or mHz is milli";

}  // namespace ondix::cli
