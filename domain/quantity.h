// A quantity as the user writes it: a number with an optional unit, read exactly, without binary
// floating point. Each front end brings its own unit table, since SCPI's 1KHZ and the command
// line's 1k differ; the number's syntax and its limits are the same for all.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "domain/limits.h"
#include "protocol/exact_frequency.h"

namespace ondix::domain {

struct UnitSpelling {
  std::string_view text;  // "kHz"; empty for a number written without a unit
  int power;              // the number times 10^power is the value in the table's base unit
  bool matchCase;         // only as written, else in any case
  // Set for a spelling that could mean two units: it is refused with this hint.
  std::string_view ambiguous = {};
};

struct UnitTable {
  std::string_view noun;  // "frequency": "'12a' is not a frequency"
  std::span<const UnitSpelling> spellings;
};

// A signed exact value in the table's base unit.
struct Quantity {
  bool negative = false;
  Decimal magnitude;

  // The quantity of a magnitude, which is never negative.
  static Quantity Of(const Decimal& magnitude) { return {false, magnitude}; }

  bool IsNegative() const { return negative && magnitude.digits != "0"; }
};

// Exact arithmetic on quantities, as coupled settings need it (a sweep's center and span from its
// start and stop, and back).
Quantity Plus(const Quantity& a, const Quantity& b);
Quantity Minus(const Quantity& a, const Quantity& b);
Quantity Half(const Quantity& a);
// value / n as exact decimal text when it ends within 30 decimals, else cut there ("0" for n 0).
std::string QuotientText(const Quantity& value, std::size_t n);
// -1, 0 or 1 as a < b, a == b, a > b.
int CompareQuantities(const Quantity& a, const Quantity& b);
// "-12.5", "0", "1000".
std::string QuantityText(const Quantity& q);

// [sign] digits [. digits] [E [sign] digits] [unit], spaces allowed around the E and before the
// unit. Throws Error (Usage) with the Fault that says what is wrong: NotANumber, BadUnit,
// TooManyDigits or ExponentTooLarge.
Quantity ParseQuantity(std::string_view text, const UnitTable& units);

// The value rounded to the nearest integer (halves away from zero, as IEEE 488.2 has devices
// round), within least..most; Error (OutOfRange) naming the range otherwise.
long long RoundedInteger(const Quantity& value, long long least, long long most, std::string_view written);

// A duration in seconds to whole nanoseconds, rounded to the nearest, within 0..most; Error
// (OutOfRange) naming the range otherwise.
std::chrono::nanoseconds DurationOf(const Quantity& seconds, std::chrono::nanoseconds most, std::string_view written);

// The text without the white space around it (CR too, for files written on Windows).
std::string Trimmed(std::string_view text);

// "0.02 s", "1.5 ms", "250 us": exact, in the largest unit that keeps it whole or short.
std::string DurationText(std::chrono::nanoseconds duration);

// Seconds as exact decimal text without trailing zeros: "0.005", "1", "0.000000001".
std::string SecondsText(std::chrono::nanoseconds duration);

}  // namespace ondix::domain
