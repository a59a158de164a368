/*
 * Implements the list, info, get, set and calibrate commands. Each opening command goes through
 * OpenChosen, builds a Conversion from the generator's conversion clock and the correction kept
 * for its serial and path, then reads or writes a tuning word. The Context carries the bus, the
 * parsed global options and the streams that all of them share. Results go to `out` either as one
 * JSON line through Print or as text, and progress notes go to `err`. ReportError turns a thrown
 * Error into a message and an exit status.
 */
#include "cli/commands.h"
#include "cli/command_support.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cli/calibration_file.h"
#include "cli/exit_status.h"
#include "cli/values.h"
#include "device/served_names.h"
#include "domain/calibration.h"
#include "domain/limits.h"
#include "domain/typed_units.h"
#include "protocol/diagnosis.h"

namespace ondix::cli {

using device::Generator;
using nlohmann::json;

// Without --timeout the default-constructed Timeouts are returned; otherwise the one value fills
// both fields, so --timeout 500 gives {500, 500}.
device::Timeouts GlobalOptions::Timeouts() const {
  if (!timeoutMs) return {};
  return {*timeoutMs, *timeoutMs};
}

namespace {

// Fills the SERIAL column of the text table for a device whose serial is empty.
constexpr const char* NoSerial = "-";

// A code that is a visible ASCII character (0x21 to 0x7E) is printed as that character, with
// ModelCodeText added in parentheses when the model is not known; any other code is shown only
// through ModelCodeText.
std::string ModelText(ModelCode code) {
  char text[16];
  if (code >= 0x21 && code < 0x7F && IsKnownModel(code))
    std::snprintf(text, sizeof text, "%c", code);
  else if (code >= 0x21 && code < 0x7F)
    std::snprintf(text, sizeof text, "%c (%s)", code, ModelCodeText(code).c_str());
  else
    return ModelCodeText(code);
  return text;
}

// ProfileOf is dereferenced only for an identified identity, so its lookup must succeed for every
// model that identifies; the result reads like "100 MHz".
std::string ClockText(const device::Identity& id) {
  return id.Identified() ? std::to_string(ProfileOf(id.model)->clockMHz) + " MHz" : "unidentified";
}

// "+12.5 ppm", or "none".
std::string CorrectionShown(std::int64_t correction) {
  return correction == 0 ? "none" : domain::CorrectionText(correction) + " ppm";
}

// Columns as wide as their widest cell, two spaces apart.
void PrintTable(Context& c, const std::vector<std::vector<std::string>>& rows) {
  // Column widths grow as longer rows appear, so rows may differ in length and widths[i] ends as
  // the longest cell in column i. For example, "PATH" in a column whose widest cell is "1-1.4"
  // gets 5 - 4 + 2 = 3 spaces; the last cell gets no padding, and trailing spaces left by empty
  // cells are trimmed.
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    c.out << line << '\n';
  }
}

}  // namespace

// An empty string becomes JSON null, so a device without a serial shows "serial": null rather than
// "".
json Nullable(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// dump() without an indent writes the whole value on one line, as each --json result must be.
void Print(Context& c, const json& object) { c.out << object.dump() << '\n'; }

json DeviceJson(const Generator& g) { return {{"path", g.Usb().path}, {"serial", Nullable(g.Usb().serial)}}; }

// AllowUnidentified is set from --force before any command reads or writes, so every command that
// opens through here follows the same rule. The -v note goes to `err`, which keeps `out` to its
// one JSON line.
std::unique_ptr<Generator> OpenChosen(Context& c) {
  auto generator = Generator::Open(c.bus, c.options.device, c.options.Timeouts());
  generator->AllowUnidentified(c.options.force);
  if (c.options.verbose > 0)
    c.err << "ondix1ctl: " << generator->Usb().path << ": model " << ModelText(generator->Id().model) << ", "
          << ClockText(generator->Id()) << '\n';
  return generator;
}

// CalibrateCommand passes its freshly edited table here, so its report shows the new correction
// without reloading the file.
domain::Conversion ConversionOf(const Generator& g, const domain::CalibrationTable& table) {
  return {g.ConversionClock(), table.For(g.Usb().serial, g.Usb().path)};
}

// The generator's conversion under the chosen file's correction.
domain::Conversion ConversionOf(Context& c, const Generator& g) {
  return ConversionOf(g, ChosenCalibrations(c.options.calibration));
}

// Under --json the error goes to `out` as an object; otherwise it goes to `err` as one line.
// Either way the return value is ExitStatusOf its category.
int ReportError(Context& c, const Error& e) {
  std::string message = e.what();
  // The device layer speaks of no option; here the way past its refusal has a name.
  if (e.Why().cause == LinkCause::UnknownModel) message += "; --force treats it as a 100 MHz generator";
  if (e.Kind() == Fault::Choice) message += " with --device";
  if (c.options.json) {
    // The array is indexed by the category's enum value, so its order must follow ErrorCategory's
    // enumerators.
    constexpr const char* names[] = {"usage", "out of range", "device", "internal"};
    json object = {{"error", message},
                   {"category", names[static_cast<int>(e.Category())]},
                   {"status", ExitStatusOf(e.Category())}};
    if (e.Category() == ErrorCategory::Device) object["cause"] = Explain(e.Why(), Language::English).reason;
    Print(c, object);
  } else {
    c.err << "ondix1ctl: " << message << '\n';
  }
  return ExitStatusOf(e.Category());
}

// The JSON form prints every listing, and an empty array when nothing is attached. The text form
// prints a table, or a message on `err` when nothing is attached; in that case it still returns
// normally.
void ListCommand(Context& c) {
  const domain::CalibrationTable calibrations = ChosenCalibrations(c.options.calibration);
  const auto listings = device::ListGenerators(c.bus, c.options.Timeouts());
  // The names serve gives the ones it would serve, by the same rule.
  std::vector<UsbDevice> served;
  // A generator counts as served only when it has an identity and Refusal under the current
  // --force gives no reason.
  for (const auto& l : listings)
    if (l.identity && device::Refusal(*l.identity, c.options.force).empty()) served.push_back(l.usb);
  const auto names = device::NamesFor(served, 0, {});
  // The lambda yields the instance name plus the serial or path that name is keyed by, or an empty
  // vector for a device that is not served. When several names match, the last one wins.
  const auto namesOf = [&names](const UsbDevice& usb) {
    std::vector<std::string> text;
    for (const auto& name : names)
      if (name.usb == usb) text = {name.Inst(), name.bySerial ? usb.serial : usb.path};
    return text;
  };
  if (c.options.json) {
    json list = json::array();
    for (const auto& l : listings) {
      const bool identified = l.identity && l.identity->Identified();
      const auto correction = calibrations.For(l.usb.serial, l.usb.path);
      // An unidentified or unread identity is converted with a zero clock here, so its stored
      // frequency is not scaled by any nominal clock.
      const domain::Conversion conversion{identified ? *l.identity->clock : Clock{0}, correction};
      json line = {{"path", l.usb.path}, {"serial", Nullable(l.usb.serial)}};
      line["model"] = l.identity ? json(ModelText(l.identity->model)) : json(nullptr);
      line["clock_mhz"] = identified ? json(ProfileOf(l.identity->model)->clockMHz) : json(nullptr);
      line["identified"] = identified;
      line["correction_ppm"] = domain::CorrectionText(correction);
      line["stored_hz"] = l.storedWord ? json(domain::ShownHertz(*l.storedWord, conversion)) : json(nullptr);
      line["word"] = l.storedWord ? json(WordText(*l.storedWord)) : json(nullptr);
      const auto served = namesOf(l.usb);
      line["names"] = served.empty() ? json(nullptr) : json(served);
      if (l.diagnosis.cause != LinkCause::None) line["error"] = DescribeDiagnosis(l.diagnosis);
      list.push_back(line);
    }
    return Print(c, list);
  }
  // An empty bus is reported on `err`, but the command still ends without an Error.
  if (listings.empty()) {
    c.err << "ondix1ctl: no Ondix-1 generator is attached\n";
    return;
  }
  // The corrections' column only when one is kept: a table of nominal clocks stays as it was.
  bool corrected = false;
  // The column appears as soon as any listed device has an entry in the table; rows whose
  // correction is zero then show "-".
  for (const auto& l : listings)
    corrected = corrected || calibrations.Find(domain::CalibrationKey(l.usb.serial, l.usb.path));
  std::vector<std::vector<std::string>> rows = {{"PATH", "SERIAL", "MODEL", "CLOCK", "STORED", "SERVED AS"}};
  if (corrected) rows[0].push_back("CORRECTION");
  for (const auto& l : listings) {
    const auto served = namesOf(l.usb);
    const auto correction = calibrations.For(l.usb.serial, l.usb.path);
    std::vector<std::string> row = {l.usb.path, l.usb.serial.empty() ? NoSerial : l.usb.serial};
    if (l.identity) {
      const domain::Conversion conversion{l.identity->clock.value_or(0), correction};
      row.push_back(ModelText(l.identity->model));
      row.push_back(ClockText(*l.identity));
      row.push_back(l.storedWord ? domain::ShownHertz(*l.storedWord, conversion) + " Hz" : "-");
    } else {
      // Three dashes stand for MODEL, CLOCK and STORED, so the SERVED AS cell stays under its
      // heading.
      row.insert(row.end(), {"-", "-", "-"});
    }
    row.push_back(served.empty() ? "-" : served[0] + " " + served[1]);
    if (corrected) row.push_back(correction == 0 ? "-" : domain::CorrectionText(correction) + " ppm");
    // The reason is an extra cell past the headings; PrintTable copes because widths grow with the
    // longest row.
    if (l.diagnosis.cause != LinkCause::None) row.push_back(Explain(l.diagnosis, Language::English).reason);
    rows.push_back(row);
  }
  PrintTable(c, rows);
}

// The range runs from 0 to the highest whole hertz that the corrected step reaches. The stored
// word is shown both as the window would show it and as its exact output.
void InfoCommand(Context& c) {
  const auto g = OpenChosen(c);
  const domain::Conversion conversion = ConversionOf(c, *g);
  const StepSize step = conversion.Step();
  const TuningWord word = g->ReadStoredWord();
  const std::string stepText = ExactStepText(step);
  const std::string fraction = StepFractionText(step);
  const std::string clockMHz = g->Id().Identified() ? std::to_string(ProfileOf(g->Id().model)->clockMHz) : "";
  if (c.options.json) {
    json object = DeviceJson(*g);
    object.update({{"model", ModelText(g->Id().model)},
                   {"identified", g->Id().Identified()},
                   {"clock_mhz", g->Id().Identified() ? json(ProfileOf(g->Id().model)->clockMHz) : json(nullptr)},
                   {"correction_ppm", domain::CorrectionText(conversion.correction)},
                   {"step_hz", stepText},
                   {"step_fraction", fraction},
                   {"min_hz", 0},
                   {"max_hz", HighestWholeHertz(step)},
                   {"word", WordText(word)},
                   {"stored_hz", domain::ShownHertz(word, conversion)},
                   {"exact_hz", ExactOutputText(static_cast<std::uint32_t>(word), step)}});
    return Print(c, object);
  }
  c.out << "device:  " << g->Usb().path << (g->Usb().serial.empty() ? "" : ", serial " + g->Usb().serial) << '\n'
        << "model:   " << ModelText(g->Id().model) << ", " << ClockText(g->Id()) << " clock"
        << (g->Id().Identified() ? "" : " (converted as 100 MHz)") << '\n'
        << "correction: " << CorrectionShown(conversion.correction) << '\n'
        << "step:    " << stepText << " Hz (" << fraction << ")\n"
        << "range:   " << domain::RangeText(step) << '\n'
        << "stored:  word " << WordText(word) << ", " << domain::ShownHertz(word, conversion) << " Hz\n";
}

// ShownHertz gives the frequency as the window displays it, and ExactOutputText gives the word
// times the corrected step in full.
void GetCommand(Context& c) {
  const auto g = OpenChosen(c);
  const domain::Conversion conversion = ConversionOf(c, *g);
  const TuningWord word = g->ReadStoredWord();
  const std::string shown = domain::ShownHertz(word, conversion);
  const std::string exact = ExactOutputText(static_cast<std::uint32_t>(word), conversion.Step());
  if (c.options.json) {
    json object = DeviceJson(*g);
    object.update({{"stored_hz", shown}, {"exact_hz", exact}, {"word", WordText(word)}});
    return Print(c, object);
  }
  c.out << shown << " Hz (word " << WordText(word) << ", exact output " << exact << " Hz)\n";
}

void SetCommand(Context& c, const std::string& frequency, bool store) {
  const domain::Quantity hertz = FrequencyQuantity(frequency);  // a bad text is told before the bus is asked
  const auto g = OpenChosen(c);
  const StepSize step = ConversionOf(c, *g).Step();
  // The word comes from the corrected step, so a kept clock correction changes which word a given
  // frequency maps to.
  const TuningWord word = domain::FrequencyAt(hertz, step, frequency).word;
  g->SetWord(word);
  // The output is set first and stored after, so --no-store leaves the generator's stored word
  // untouched.
  if (store) g->StoreWord(word);
  const std::string exact = ExactOutputText(static_cast<std::uint32_t>(word), step);
  if (c.options.json) {
    json object = DeviceJson(*g);
    object.update({{"word", WordText(word)}, {"exact_hz", exact}, {"stored", store}});
    return Print(c, object);
  }
  c.out << "word " << WordText(word) << ", exact output " << exact << " Hz" << (store ? ", stored" : ", not stored")
        << '\n';
}

// Values are parsed first, then the file is loaded, then the generator is opened and its stored
// word read. A --measured value replaces any --ppm, because `given` is reassigned from it.
void CalibrateCommand(Context& c, const CalibrateOptions& o) {
  // The values are checked before the file or the generator is.
  std::optional<std::int64_t> given;
  if (o.ppm) given = domain::CorrectionOf(domain::ParseQuantity(*o.ppm, domain::TypedPpmUnits), *o.ppm);
  std::optional<domain::Quantity> measured;
  if (o.measured) {
    measured = FrequencyQuantity(*o.measured);
    if (measured->IsNegative()) throw RangeError("--measured: '" + *o.measured + "' is below 0 Hz");
  }
  const auto path = CalibrationPath(c.options.calibration);
  if (!path) throw UsageError("there is no configuration directory (HOME is not set): give --calibration FILE");
  domain::CalibrationTable table = LoadCalibrations(*path);

  const auto g = OpenChosen(c);
  const std::string key = domain::CalibrationKey(g->Usb().serial, g->Usb().path);
  const TuningWord word = g->ReadStoredWord();
  if (measured) given = domain::CorrectionFromMeasured(measured->magnitude, word, g->ConversionClock(), *o.measured);
  bool cleared = false;
  if (given) table.Set(key, *given);
  // The clear runs after the set, so with both a value and --clear, the key ends up cleared.
  if (o.clear) cleared = table.Clear(key);
  // The file is rewritten only when a correction was set or an entry removed; merely showing the
  // correction leaves the file alone.
  if (given || cleared) SaveCalibrations(*path, table);

  const domain::Conversion conversion = ConversionOf(*g, table);
  const StepSize step = conversion.Step();
  const std::string exact = ExactOutputText(static_cast<std::uint32_t>(word), step);
  // The nominal value uses the uncorrected step of the conversion clock, so it can be set beside
  // the measured frequency at the same word.
  const std::string nominal = ExactOutputText(static_cast<std::uint32_t>(word), StepSizeOf(g->ConversionClock()));
  if (c.options.json) {
    json object = DeviceJson(*g);
    object.update({{"key", key},
                   {"file", PathText(*path)},
                   {"correction_ppm", domain::CorrectionText(conversion.correction)},
                   {"step_hz", ExactStepText(step)},
                   {"word", WordText(word)},
                   {"exact_hz", exact}});
    if (measured) object.update({{"measured_hz", DecimalText(measured->magnitude)}, {"nominal_hz", nominal}});
    if (o.clear) object["cleared"] = cleared;
    return Print(c, object);
  }
  if (measured)
    c.out << "measured " << DecimalText(measured->magnitude) << " Hz at the stored word " << WordText(word)
          << ", nominally " << nominal << " Hz\n";
  if (o.clear && !cleared) c.out << key << ": had no clock correction in " << PathText(*path) << '\n';
  c.out << key << ": clock correction " << CorrectionShown(conversion.correction)
        << (given     ? ", kept in "
            : cleared ? ", cleared in "
                      : ", in ")
        << PathText(*path) << '\n'
        << "step:    " << ExactStepText(step) << " Hz\n"
        << "stored:  word " << WordText(word) << ", exact output " << exact << " Hz\n";
}

}  // namespace ondix::cli
