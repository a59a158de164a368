// A generator's clock is only as exact as its crystal: a 100 MHz clock 12 ppm fast puts every
// frequency 12 ppm high. Its correction, in ppm with six decimals, makes each conversion exact
// against the clock as it runs; it is kept per generator in a calibration table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/limits.h"
#include "domain/quantity.h"
#include "protocol/exact_frequency.h"

namespace ondix::domain {

// How one generator's words and hertz convert: its clock's step, corrected.
struct Conversion {
  Clock clock = 0;
  std::int64_t correction = 0;  // parts per 10^12 that the clock runs fast

  StepSize Step() const { return StepSizeOf(clock, correction); }
  bool operator==(const Conversion&) const = default;
};

// A correction's parts in one ppm.
inline constexpr std::int64_t PartsPerPpm = 1000000;  // 10^(CorrectionDecimals - CorrectionPpmDecimals)
// The widest correction either way, in parts.
inline constexpr std::int64_t MaxCorrection = MaxCorrectionPpm * PartsPerPpm;

// The correction of a value in ppm: at most CorrectionPpmDecimals decimals, within
// +-MaxCorrectionPpm. Throws Error: Usage for more decimals, OutOfRange beyond the limit.
std::int64_t CorrectionOf(const Quantity& ppm, std::string_view written);
// The same, rounded to the nearest of those decimals (halves away from zero), as IEEE 488.2 has a
// device take a number finer than its resolution.
std::int64_t RoundedCorrection(const Quantity& ppm, std::string_view written);
// In ppm, signed unless 0, without trailing zeros: "+12.5", "-0.000001", "0".
std::string CorrectionText(std::int64_t correction);

// The correction under which `word` gives the `measured` output at `clock`:
// 10^6 (measured / (word x HzPerStep) - 1) ppm, rounded to the nearest 10^-6 ppm (ties to
// even). Throws Error: Usage for a word with no output to measure (0, or 2^31 and above, where
// the output folds back below half the clock), OutOfRange for a correction beyond the limit.
std::int64_t CorrectionFromMeasured(const Decimal& measured, TuningWord word, Clock clock, std::string_view written);

// A stored word's frequency as the window shows it, rounded up to whole hertz: the window's own
// arithmetic when uncorrected, the exact corrected output otherwise.
std::string ShownHertz(TuningWord word, const Conversion& conversion);

// The corrections of several generators: a text file of "serial SN-7 = +12.5" and
// "path 1-1.4 = -3" lines (ppm), with # comments.
class CalibrationTable {
 public:
  // Throws Error (Usage) naming `name` and the line for a line it cannot read, and both lines
  // for a generator named twice. Linear in the text's length.
  static CalibrationTable Parse(std::string_view text, std::string_view name);
  std::string Text() const;

  std::optional<std::int64_t> Find(const std::string& key) const;
  // The correction of the generator with this serial and path (CalibrationKey): 0 for none.
  std::int64_t For(const std::string& serial, const std::string& path) const;
  void Set(const std::string& key, std::int64_t correction);
  bool Clear(const std::string& key);  // false when it had none
  bool Empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string key;
    std::int64_t correction;
  };
  std::vector<Entry> entries_;                          // in the order they came, as the file is written
  std::unordered_map<std::string, std::size_t> index_;  // by key, each entry's place
};

// A generator's key in the table: "serial SN-7", or "path 1-1.4" when it has no serial that
// a line can hold (printable ASCII without '=').
std::string CalibrationKey(const std::string& serial, const std::string& path);

}  // namespace ondix::domain
