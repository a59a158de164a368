// Frequencies as exact decimals, and their exact conversion to and from tuning words: no binary
// floating point on the way, so a value in hertz gives the same word as the window's integer
// conversion wherever both apply.
#pragma once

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

// "1000", "1000.5", ".5", "2.5e6": digits with an optional point and an optional exponent, no
// sign. Empty when the text is anything else.
std::optional<Decimal> ParseDecimal(std::string_view text);

// The value times 10^power.
Decimal Scaled(Decimal value, int power);

// As written: 12.5, 1000, 0.000001.
std::string DecimalText(const Decimal& value);

// Compares two values exactly: negative, zero or positive as a < b, a == b, a > b.
int Compare(const Decimal& a, const Decimal& b);

Decimal DecimalOf(long long whole);

// floor(value / HzPerStep[clock]) exactly: the word below the value, as the window truncates.
// Empty when it does not fit below 2^31.
std::optional<TuningWord> WordFromDecimal(const Decimal& hertz, Clock clock);

// word * HzPerStep[clock] exactly, the word taken unsigned as the generator's accumulator does,
// in hertz with `decimals` places, rounded to nearest (ties to even).
std::string ExactHertz(std::uint32_t word, Clock clock, int decimals = 6);

// word * HzPerStep[clock] with every decimal it has and no trailing zeros:
// "999.99998365342617034912109375" for the word 42949 at 100 MHz.
std::string ExactOutputText(std::uint32_t word, Clock clock);

// HzPerStep[clock] written out exactly: it has `shift` decimal places.
std::string ExactStepText(Clock clock);

}  // namespace ondix
