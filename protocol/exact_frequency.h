// Frequencies as exact decimals, and their exact conversion to and from tuning words: no binary
// floating point on the way, so a value in hertz gives the same word as the window's integer
// conversion wherever both apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/tuning_word.h"

namespace ondix {

// digits x 10^exponent, not negative.
struct Decimal {
  std::string digits = "0";  // no leading zeros, except for zero itself
  int exponent = 0;

  bool operator==(const Decimal&) const = default;
};

// The digits and point of a number from `at` on ("12.5", ".5", "7."), the one scanner every
// reader of numbers shares: `at` moves past them. Leading zeros carry no digit; empty when there
// is no digit at all. `significant` counts what was kept, so that a reader can refuse a flood.
struct Mantissa {
  std::string digits;  // without leading zeros, maybe empty for zero
  int exponent = 0;    // the places after the point, negated
  bool any = false;    // a digit at all
};
Mantissa ScanMantissa(std::string_view text, std::size_t& at);

// "1000", "1000.5", ".5", "2.5e6": digits with an optional point and an optional exponent, no
// sign. Empty when the text is anything else.
std::optional<Decimal> ParseDecimal(std::string_view text);

// digits x 10^exponent in lowest terms: no leading zeros, trailing ones in the exponent.
Decimal DecimalOf(std::string digits, int exponent);

// The value times 10^power.
Decimal Scaled(Decimal value, int power);

// As written: 12.5, 1000, 0.000001.
std::string DecimalText(const Decimal& value);

// Compares two values exactly: negative, zero or positive as a < b, a == b, a > b.
int Compare(const Decimal& a, const Decimal& b);

Decimal DecimalOf(long long whole);

// The hertz of one step of the word, exactly: significand / (2^shift 10^decimals). The nominal
// step of a clock is HzPerStep's own value; a correction of the clock adds the decimals.
struct StepSize {
  std::uint64_t significand = 1;
  int shift = 0;
  int decimals = 0;

  bool operator==(const StepSize&) const = default;
};

// A correction is in parts per 10^CorrectionDecimals of the clock, positive when it runs fast:
// +12 ppm is 12000000.
inline constexpr int CorrectionDecimals = 12;

// HzPerStep[clock] x (1 + correction / 10^12), in lowest terms. Throws std::out_of_range for a
// correction beyond 10% either way, where the exact arithmetic would no longer fit.
StepSize StepSizeOf(Clock clock, std::int64_t correction = 0);

// floor(value / step) exactly: the word below the value, as the window truncates. Empty when
// it does not fit below 2^31.
std::optional<TuningWord> WordFromDecimal(const Decimal& hertz, const StepSize& step);

__extension__ typedef unsigned __int128 ExactWide;

// floor(numerator / denominator / step) exactly, for frequencies that are fractions (a sweep's
// points); the frequency must be below 2^96 / 10^12 Hz. Empty when it does not fit below 2^31.
std::optional<TuningWord> WordFromFraction(ExactWide numerator, ExactWide denominator, const StepSize& step);

// word x step with every decimal it has and no trailing zeros, the word taken unsigned as the
// generator's accumulator does: "999.9841714315116405487060546875" for the word 42949 at
// 100 MHz.
Decimal ExactOutput(std::uint32_t word, const StepSize& step);
std::string ExactOutputText(std::uint32_t word, const StepSize& step);

// word x step rounded up to whole hertz, the word taken signed, as the window shows a stored
// word (HertzFromWord) when the step is nominal.
std::string ShownHertzText(TuningWord word, const StepSize& step);

// The step written out exactly, and as the fraction it is: "6249999/2^28".
std::string ExactStepText(const StepSize& step);
std::string StepFractionText(const StepSize& step);

// The largest whole frequency whose word stays below 2^31.
std::int64_t HighestWholeHertz(const StepSize& step);

}  // namespace ondix
