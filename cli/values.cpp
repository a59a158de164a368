#include "cli/values.h"

#include "protocol/error.h"

namespace ondix::cli {

namespace {

// m is milli and M mega, as SI has them; a lower-case mhz could be either.
constexpr domain::UnitSpelling FrequencySpellings[] = {
    {"", 0, true},     {"Hz", 0, false},   {"k", 3, false},    {"kHz", 3, false}, {"M", 6, true},
    {"MHz", 6, true},  {"MHZ", 6, true},   {"G", 9, false},    {"GHz", 9, false}, {"m", -3, true},
    {"mHz", -3, true}, {"mhz", 0, false, "mHz for millihertz or MHz for megahertz"},
};
constexpr domain::UnitTable FrequencyUnits{"frequency", FrequencySpellings};

// Milliseconds unless a unit follows, as --dwell has always taken them.
constexpr domain::UnitSpelling DurationSpellings[] = {
    {"", -3, true}, {"ms", -3, false}, {"s", 0, false}, {"us", -6, false}, {"ns", -9, false},
};
constexpr domain::UnitTable DurationUnits{"duration", DurationSpellings};

constexpr domain::UnitSpelling CountSpellings[] = {{"", 0, true}};
constexpr domain::UnitTable CountUnits{"count", CountSpellings};

}  // namespace

domain::Quantity FrequencyQuantity(const std::string& text) {
  try {
    return domain::ParseQuantity(text, FrequencyUnits);
  } catch (const Error& e) {
    if (e.Kind() != Fault::NotANumber) throw;
    throw Error(e.Category(), std::string(e.what()) + " (e.g. 1000, 1000.5, 2.5k, 10MHz)", e.Kind());
  }
}

domain::Frequency FrequencyValue(const std::string& text, Clock clock) {
  return domain::FrequencyAt(FrequencyQuantity(text), clock, text);
}

std::chrono::nanoseconds DurationValue(const std::string& text, std::chrono::nanoseconds most) {
  return domain::DurationOf(domain::ParseQuantity(text, DurationUnits), most, text);
}

std::uint64_t CountValue(const std::string& text, std::uint64_t least, std::uint64_t most) {
  const domain::Quantity q = domain::ParseQuantity(text, CountUnits);
  // A count is a whole number as written: 2.5 passes is no count.
  if (q.magnitude.exponent < 0) throw UsageError("'" + text + "' is not a whole number", Fault::NotANumber);
  return static_cast<std::uint64_t>(
      domain::RoundedInteger(q, static_cast<long long>(least), static_cast<long long>(most), text));
}

}  // namespace ondix::cli
