/*
 * Turns command-line text into frequencies, durations and counts, each parsed with its own units.
 * Error messages are reworded, and counts are narrowed to whole numbers within their bounds.
 */
#include "cli/values.h"

#include "domain/typed_units.h"
#include "protocol/error.h"

namespace ondix::cli {

domain::Quantity FrequencyQuantity(const std::string& text) {
  try {
    return domain::ParseQuantity(text, domain::TypedFrequencyUnits);
  } catch (const Error& e) {
    // Only a text that is no number gets the examples; range errors pass through unchanged.
    if (e.Kind() != Fault::NotANumber) throw;
    throw Reworded(e, std::string(e.what()) + " (e.g. 1000, 1000.5, 2.5k, 10MHz)");
  }
}

domain::Frequency FrequencyValue(const std::string& text, const StepSize& step) {
  return domain::FrequencyAt(FrequencyQuantity(text), step, text);
}

std::chrono::nanoseconds DurationValue(const std::string& text, std::chrono::nanoseconds most) {
  return domain::DurationOf(domain::ParseQuantity(text, domain::TypedDurationUnits), most, text);
}

std::uint64_t CountValue(const std::string& text, std::uint64_t least, std::uint64_t most) {
  const domain::Quantity q = domain::ParseQuantity(text, domain::PlainNumberUnits);
  // A count is a whole number as written: 2.5 passes is no count.
  if (q.magnitude.exponent < 0) throw UsageError("'" + text + "' is not a whole number", Fault::NotANumber);
  // The bounds are passed as signed values to the rounding check, which rejects numbers outside
  // them.
  return static_cast<std::uint64_t>(
      domain::RoundedInteger(q, static_cast<long long>(least), static_cast<long long>(most), text));
}

}  // namespace ondix::cli
