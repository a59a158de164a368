// A frequency list as a person writes it, for the command line's sweep --list and the page: CSV
// with a frequency and an optional dwell a line, in the units people type (1k, 2.5MHz; 20ms,
// milliseconds without a unit). Every line is read before anything is sent, and a bad one is
// refused with its number and text.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/quantity.h"
#include "protocol/exact_frequency.h"

namespace ondix::domain {

struct ListEntry {
  Quantity frequency;
  std::optional<std::chrono::nanoseconds> dwell;  // none: the list's default
  std::size_t line;                               // from 1, for a message
  std::string text;                               // as written
};

// "frequency[,dwell]" a line; a first line whose first field is no number is a header; blank
// lines and lines that begin with # are skipped; CR LF is taken. Throws Error (Usage,
// OutOfRange) naming the line: "line 3 ('12a,20ms'): '12a' is not a frequency". At most
// MaxListPoints entries, and at least one.
std::vector<ListEntry> ParseFrequencyList(std::string_view csv);

// The words of the entries at `step`, each range-checked; the error names the line.
std::vector<TuningWord> ListWords(const std::vector<ListEntry>& entries, const StepSize& step);

}  // namespace ondix::domain
