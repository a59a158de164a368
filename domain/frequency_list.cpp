/*
 * Parses a CSV frequency list into entries, then converts those entries to tuning words.
 * ParseFrequencyList checks each line's form, sign and dwell without any clock, and ListWords
 * range-checks the frequencies against a step. Both report a failure through Refuse, which puts
 * the line's number and text before the message.
 */
#include "domain/frequency_list.h"

#include <cctype>

#include "domain/frequency.h"
#include "domain/limits.h"
#include "domain/typed_units.h"
#include "protocol/error.h"

namespace ondix::domain {

namespace {

// The error of a line, its number and text first.
[[noreturn]] void Refuse(const Error& e, std::size_t line, const std::string& text) {
  throw Reworded(e, "line " + std::to_string(line) + " ('" + text + "'): " + e.what());
}

}  // namespace

std::vector<ListEntry> ParseFrequencyList(std::string_view csv) {
  std::vector<ListEntry> entries;
  std::size_t line = 0;
  for (std::size_t at = 0; at < csv.size();) {
    std::size_t end = csv.find('\n', at);
    // A last line with no newline runs to the end of the text.
    if (end == std::string_view::npos) end = csv.size();
    const std::string text = Trimmed(csv.substr(at, end - at));
    at = end + 1;
    ++line;
    if (text.empty() || text.front() == '#') continue;
    const auto comma = text.find(',');
    const std::string first = Trimmed(text.substr(0, comma));
    const std::string second = comma == std::string::npos ? "" : Trimmed(text.substr(comma + 1));
    ListEntry entry{{}, {}, line, text};
    try {
      // Only the first comma splits, so a third field appears as a comma in the second and is
      // refused as NotANumber.
      if (second.find(',') != std::string::npos)
        throw UsageError("a line is a frequency and an optional dwell, not more", Fault::NotANumber);
      entry.frequency = ParseQuantity(first, TypedFrequencyUnits);
      if (entry.frequency.IsNegative()) throw RangeError("'" + first + "' is below 0 Hz");
      if (!second.empty()) entry.dwell = DurationOf(ParseQuantity(second, TypedDurationUnits), MaxDwell, second);
    } catch (const Error& e) {
      // A first line that is no number is a header.
      if (entries.empty() && line == 1 && e.Kind() == Fault::NotANumber &&
          !std::isdigit(static_cast<unsigned char>(first[0])))
        continue;
      Refuse(e, line, text);
    }
    // The check comes before adding, so exactly MaxListPoints entries are allowed.
    if (entries.size() == MaxListPoints)
      throw RangeError("line " + std::to_string(line) + ": a list holds at most " + std::to_string(MaxListPoints) +
                       " points");
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) throw UsageError("the list has no frequency");
  return entries;
}

std::vector<TuningWord> ListWords(const std::vector<ListEntry>& entries, const StepSize& step) {
  std::vector<TuningWord> words;
  words.reserve(entries.size());
  for (const ListEntry& e : entries) {
    try {
      // The upper bound depends on the step and is checked only here. The "Hz" text is what
      // FrequencyAt's message shows before Refuse adds the line.
      words.push_back(FrequencyAt(e.frequency, step, QuantityText(e.frequency) + " Hz").word);
    } catch (const Error& error) {
      Refuse(error, e.line, e.text);
    }
  }
  return words;
}

}  // namespace ondix::domain
