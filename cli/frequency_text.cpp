/*
 * Turns frequency text from the command line into an exact Decimal in hertz, and from that into a
 * tuning word for a clock. ParseFrequency trims spaces, takes the leading run of digits and dots
 * plus an optional exponent, and scales the number by its unit's power of ten. FrequencyInRange
 * adds the sign and upper-bound checks with their messages, and WordForFrequency converts the
 * checked value.
 */
#include "cli/frequency_text.h"

#include <cctype>
#include <stdexcept>

namespace ondix::cli {

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// "M" alone is matched before lowercasing, so "m" is rejected while "MHz", "mhz" and "mHz" all
// give 6. An empty unit means hertz.
std::optional<int> UnitPower(std::string_view unit) {
  if (unit == "M") return 6;
  const std::string lower = Lower(unit);
  if (lower.empty() || lower == "hz") return 0;
  if (lower == "k" || lower == "khz") return 3;
  if (lower == "mhz") return 6;
  return std::nullopt;
}

}  // namespace

std::optional<Decimal> ParseFrequency(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
  // An exponent belongs to the number, unless the "e" starts nothing but a unit.
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E') && end + 1 < text.size() &&
      (std::isdigit(static_cast<unsigned char>(text[end + 1])) || text[end + 1] == '-' || text[end + 1] == '+')) {
    ++end;
    if (text[end] == '-' || text[end] == '+') ++end;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  }
  const auto number = ParseDecimal(text.substr(0, end));
  std::string_view unit = text.substr(end);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  const auto power = UnitPower(unit);
  if (!number || !power) return std::nullopt;
  return Scaled(*number, *power);
}

Decimal FrequencyInRange(const std::string& text, Clock clock) {
  const std::string range = "0 to " + std::to_string(HighestHertz(clock)) + " Hz";
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  // ParseFrequency accepts no sign, so "-5k", which parses once its minus is removed, is reported
  // as out of range rather than as not a frequency.
  if (trimmed.starts_with('-') && ParseFrequency(trimmed.substr(1)))
    throw std::invalid_argument("'" + text + "' is outside the range " + range);
  const auto hertz = ParseFrequency(text);
  if (!hertz) throw std::invalid_argument("'" + text + "' is not a frequency (e.g. 1000, 1000.5, 2.5k, 10MHz)");
  if (Compare(*hertz, DecimalOf(HighestHertz(clock))) > 0)
    throw std::invalid_argument("'" + text + "' is outside the range " + range);
  return *hertz;
}

TuningWord WordForFrequency(const std::string& text, Clock clock) {
  return *WordFromDecimal(FrequencyInRange(text, clock), clock);
}

}  // namespace ondix::cli
