/*
 * Turns ppm values and measured frequencies into clock corrections, held as integer parts per
 * 10^12, and keeps them per generator in a text table. CorrectionOf and RoundedCorrection
 * range-check and scale a parsed ppm value, and CorrectionFromMeasured derives a correction from a
 * word and a measured output using exact wide integers. CorrectionText writes a correction back in
 * ppm. CalibrationTable::Parse reads the file through CorrectionOf, and Set and Find keep entries
 * in file order with a key index beside them.
 */
#include "domain/calibration.h"

#include "domain/limits.h"
#include "domain/typed_units.h"
#include "protocol/error.h"

namespace ondix::domain {

namespace {

using Unsigned = ExactWide;

// PartsPerPpm is 10^6, so the parts must carry exactly six more decimals than the ppm value.
static_assert(CorrectionDecimals - CorrectionPpmDecimals == 6);

// An integer's digits times 10^power, or none beyond `most` digits.
std::optional<Unsigned> WholeOf(const std::string& digits, int power, std::size_t most) {
  // Digits and trailing zeros beyond most are refused before any multiplication, so the value
  // never outgrows its type.
  if (digits.size() + static_cast<std::size_t>(power) > most) return std::nullopt;
  Unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  for (int i = 0; i < power; ++i) value *= 10;
  return value;
}

}  // namespace

std::int64_t CorrectionOf(const Quantity& ppm, std::string_view written) {
  // An exponent below -CorrectionPpmDecimals means more decimals than a correction holds. Refusing
  // it here leaves RoundedCorrection nothing to round.
  if (ppm.magnitude.exponent < -CorrectionPpmDecimals)
    throw UsageError("'" + std::string(written) + "': a correction takes at most " +
                     std::to_string(CorrectionPpmDecimals) + " decimals of a ppm");
  return RoundedCorrection(ppm, written);
}

std::int64_t RoundedCorrection(const Quantity& ppm, std::string_view written) {
  // The magnitude is compared before scaling, so the limit is the same on either side of zero.
  if (Compare(ppm.magnitude, DecimalOf(MaxCorrectionPpm)) > 0)
    throw RangeError("'" + std::string(written) + "' is outside the correction's range -" +
                     std::to_string(MaxCorrectionPpm) + " to +" + std::to_string(MaxCorrectionPpm) + " ppm");
  // Scaling by the ppm decimals turns ppm into parts: 12.5 ppm becomes 12500000.
  const Quantity parts{ppm.negative, Scaled(ppm.magnitude, CorrectionPpmDecimals)};
  return RoundedInteger(parts, -MaxCorrection, MaxCorrection, written);
}

std::string CorrectionText(std::int64_t correction) {
  if (correction == 0) return "0";
  const std::uint64_t magnitude =
      correction < 0 ? static_cast<std::uint64_t>(-correction) : static_cast<std::uint64_t>(correction);
  // Example: 12500000 gives "+12" and a fraction of "500000", trimmed to "5", so "+12.5"; -1 gives
  // "-0" and "000001", so "-0.000001".
  std::string text = (correction < 0 ? "-" : "+") + std::to_string(magnitude / PartsPerPpm);
  std::string fraction = std::to_string(magnitude % PartsPerPpm);
  // Leading zeros pad the fraction to CorrectionPpmDecimals digits before its trailing zeros are
  // dropped.
  fraction.insert(0, static_cast<std::size_t>(CorrectionPpmDecimals) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? text : text + "." + fraction;
}

std::int64_t CorrectionFromMeasured(const Decimal& measured, TuningWord word, Clock clock, std::string_view written) {
  // A word of 0 gives no output, and a negative word is one of 2^31 or above; neither has a
  // measurement to compare against.
  if (word <= 0)
    throw UsageError(word == 0 ? "the stored word is 0: the generator gives no output to measure"
                               : "the stored word " + WordText(word) +
                                     " is 2^31 or above: its output folds back below "
                                     "half the clock; store a frequency in range first");
  // measured = m / 10^k; the nominal output is word S / 2^s. The correction is
  // 10^12 (m 2^s - word S 10^k) / (word S 10^k) parts, worked out digit by digit so that no
  // product leaves 128 bits.
  const ExactStep step = StepOf(clock);
  // k counts the measured value's decimals, and a positive exponent is folded into m as trailing
  // zeros, so measured is exactly m / 10^k.
  const int k = measured.exponent < 0 ? -measured.exponent : 0;
  const auto m = WholeOf(measured.digits, measured.exponent > 0 ? measured.exponent : 0, 20);
  if (k > 18 || !m)
    throw UsageError("'" + std::string(written) + "' has more digits than a measured frequency can have");
  // a / b equals measured / nominal, since both carry the factor 2^s 10^k, so the correction is
  // difference / b scaled to parts.
  const Unsigned a = *m << step.shift;  // below 2^97
  Unsigned b = static_cast<Unsigned>(word) * static_cast<Unsigned>(step.significand);
  for (int i = 0; i < k; ++i) b *= 10;  // below 2^115
  const Unsigned difference = a >= b ? a - b : b - a;
  // A difference above a thousandth of b is refused, which also keeps parts small enough for
  // int64.
  if (difference * 1000 > b)
    throw RangeError("'" + std::string(written) + "' is more than " + std::to_string(MaxCorrectionPpm) +
                     " ppm from the nominal output " +
                     ExactOutputText(static_cast<std::uint32_t>(word), StepSizeOf(clock)) + " Hz of the stored word " +
                     WordText(word));
  Unsigned parts = 0, remainder = difference;
  // Long division yields one decimal digit per step. remainder stays below b, so ten times it
  // still fits in 128 bits. Example: 1000012 Hz measured against a nominal 1000000 Hz gives
  // difference / b = 12/10^6 and 12000000 parts, +12 ppm.
  for (int i = 0; i < CorrectionDecimals; ++i) {
    remainder *= 10;
    parts = parts * 10 + remainder / b;
    remainder %= b;
  }
  // Rounds half to even: a remainder above half of b rounds up, and exactly half rounds up only an
  // odd last digit.
  if (remainder * 2 > b || (remainder * 2 == b && parts % 2 == 1)) ++parts;
  // The sign follows whether the measured output is above or below nominal.
  return a >= b ? static_cast<std::int64_t>(parts) : -static_cast<std::int64_t>(parts);
}

std::string ShownHertz(TuningWord word, const Conversion& conversion) {
  // Uncorrected, the window's own arithmetic is used, so the shown value matches the window.
  if (conversion.correction == 0) return HertzFromWord(word, conversion.clock);
  return ShownHertzText(word, conversion.Step());
}

CalibrationTable CalibrationTable::Parse(std::string_view text, std::string_view name) {
  CalibrationTable table;
  std::unordered_map<std::string, std::size_t> lineOf;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string line = Trimmed(text.substr(0, end));
    // A last line with no newline ends the text. number counts blank and comment lines too, so
    // messages give the line as the file has it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const auto fail = [&](const std::string& why) {
      return UsageError(std::string(name) + " line " + std::to_string(number) + " ('" + line + "'): " + why);
    };
    // The last '=' splits key from value, so a path that holds '=' still keeps its value after it.
    const auto equals = line.rfind('=');
    const std::string key = equals == std::string::npos ? line : Trimmed(std::string_view(line).substr(0, equals));
    const auto space = key.find(' ');
    // The kind is the word before the first space, so a key with no space, such as "serial=5", is
    // refused.
    const std::string kind = key.substr(0, space);
    if (equals == std::string::npos || (kind != "serial" && kind != "path") || space == std::string::npos)
      throw fail("not 'serial SERIAL = PPM' or 'path PATH = PPM'");
    const std::string value = Trimmed(std::string_view(line).substr(equals + 1));
    std::int64_t correction;
    try {
      // CorrectionOf rather than RoundedCorrection, so a file value with more decimals than a
      // correction holds is refused, not rounded. Any Error is rethrown with the file and line.
      correction = CorrectionOf(ParseQuantity(value, TypedPpmUnits), value);
    } catch (const Error& e) {
      throw fail(e.what());
    }
    // The key is rebuilt from the kind, one space and the trimmed name, so the file's spacing
    // cannot make two keys for one generator.
    const std::string named = kind + " " + Trimmed(std::string_view(key).substr(space + 1));
    // lineOf keeps each key's first line for the duplicate message.
    const auto [first, fresh] = lineOf.emplace(named, number);
    if (!fresh) throw fail("the same generator as line " + std::to_string(first->second));
    table.Set(named, correction);
  }
  return table;
}

std::string CalibrationTable::Text() const {
  std::string text =
      "# Clock corrections of Ondix-1 generators, in ppm: how much faster than nominal each clock runs.\n"
      "# Written by ondix1ctl calibrate; one line a generator, by serial or else by bus-port path.\n";
  for (const Entry& e : entries_) text += e.key + " = " + CorrectionText(e.correction) + "\n";
  return text;
}

std::optional<std::int64_t> CalibrationTable::Find(const std::string& key) const {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  return entries_[found->second].correction;
}

std::int64_t CalibrationTable::For(const std::string& serial, const std::string& path) const {
  return Find(CalibrationKey(serial, path)).value_or(0);
}

void CalibrationTable::Set(const std::string& key, std::int64_t correction) {
  // A key already present keeps its place and only its correction changes. A new key goes at the
  // end, which preserves the file's order.
  const auto [found, fresh] = index_.emplace(key, entries_.size());
  if (!fresh) {
    entries_[found->second].correction = correction;
    return;
  }
  entries_.push_back({key, correction});
}

bool CalibrationTable::Clear(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found->second));
  // Erasing shifts every later entry down one place, so the index is rebuilt from scratch, in time
  // linear in the table.
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].key] = i;
  return true;
}

std::string CalibrationKey(const std::string& serial, const std::string& path) {
  bool fit = !serial.empty();
  // Only bytes from 0x21 to 0x7E other than '=' fit, so no space or control character can break a
  // table line. An empty serial falls back to the path.
  for (unsigned char c : serial) fit = fit && c > 0x20 && c < 0x7F && c != '=';
  return fit ? "serial " + serial : "path " + path;
}

}  // namespace ondix::domain
