#include "cli/commands.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "cli/frequency_text.h"
#include "cli/interrupt.h"
#include "cli/sweep.h"
#include "protocol/diagnosis.h"
#include "protocol/exact_frequency.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace ondix::cli {

using nlohmann::json;
using device::Generator;

device::Timeouts GlobalOptions::Timeouts() const {
  if (!timeoutMs) return {};
  return {*timeoutMs, *timeoutMs};
}

std::string WordText(TuningWord word) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(word));
  return text;
}

namespace {

#ifdef _WIN32
constexpr const char* NoSerial = "-";  // the console's code page may have no en dash
#else
constexpr const char* NoSerial = "\u2013";  // an en dash, as a table shows a missing value
#endif

std::string ModelText(ModelCode code) {
  char text[16];
  if (code >= 0x21 && code < 0x7F && ClockOfModel(code)) std::snprintf(text, sizeof text, "%c", code);
  else if (code >= 0x21 && code < 0x7F) std::snprintf(text, sizeof text, "%c (0x%02X)", code, code);
  else std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

std::string ClockText(const device::Identity& id) {
  return id.Identified() ? std::to_string(id.model) + " MHz" : "unidentified";
}

void Print(const json& object) { std::cout << object.dump() << '\n'; }

json DeviceJson(const Generator& g) {
  return {{"path", g.Usb().path}, {"serial", g.Usb().serial.empty() ? json(nullptr) : json(g.Usb().serial)}};
}

std::unique_ptr<Generator> OpenChosen(const GlobalOptions& options) {
  auto generator = Generator::Open(options.device, options.Timeouts());
  generator->AllowUnidentified(options.force);
  if (options.verbose > 0)
    std::cerr << "ondix1ctl: " << generator->Usb().path << ": model " << ModelText(generator->Id().model) << ", "
              << ClockText(generator->Id()) << '\n';
  return generator;
}

// Words are read and shown only for a device that says what clock it has.
void RequireIdentified(const Generator& g, const GlobalOptions& options) {
  if (g.Id().Identified() || options.force) return;
  const Diagnosis why{LinkCause::UnknownModel, {}, {}, g.Id().model};
  throw device::DeviceError(why, DescribeDiagnosis(why) + "; use --force to treat it as 100 MHz");
}

}  // namespace

void ListCommand(const GlobalOptions& options) {
  const auto listings = device::ListGenerators(options.Timeouts());
  if (listings.empty() && !options.json) std::cerr << "ondix1ctl: no Ondix-1 generator is attached\n";
  for (const auto& l : listings) {
    const bool identified = l.identity && l.identity->Identified();
    const Clock clock = identified ? *l.identity->clock : 0;
    if (options.json) {
      json line = {{"path", l.usb.path}, {"serial", l.usb.serial.empty() ? json(nullptr) : json(l.usb.serial)}};
      line["model"] = l.identity ? json(ModelText(l.identity->model)) : json(nullptr);
      line["clock_mhz"] = identified ? json(l.identity->model) : json(nullptr);
      line["identified"] = identified;
      line["stored_hz"] = l.storedWord ? json(HertzFromWord(*l.storedWord, clock)) : json(nullptr);
      line["word"] = l.storedWord ? json(WordText(*l.storedWord)) : json(nullptr);
      if (l.diagnosis.cause != LinkCause::None) line["error"] = DescribeDiagnosis(l.diagnosis);
      Print(line);
      continue;
    }
    std::string row = l.usb.path + "  " + (l.usb.serial.empty() ? NoSerial : l.usb.serial) + "  ";
    if (l.identity) {
      row += ModelText(l.identity->model) + "  " + ClockText(*l.identity);
      if (l.storedWord) row += "  " + HertzFromWord(*l.storedWord, clock) + " Hz";
    }
    if (l.diagnosis.cause != LinkCause::None) row += (l.identity ? "  " : "") + Explain(l.diagnosis, Language::English).reason;
    std::cout << row << '\n';
  }
}

void InfoCommand(const GlobalOptions& options) {
  const auto g = OpenChosen(options);
  RequireIdentified(*g, options);
  const Clock clock = g->ConversionClock();
  const TuningWord word = g->ReadStoredWord();
  const ExactStep step = StepOf(clock);
  const std::string stepText = ExactStepText(clock);
  const std::string fraction = std::to_string(step.significand) + "/2^" + std::to_string(step.shift);
  if (options.json) {
    json object = DeviceJson(*g);
    object.update({{"model", ModelText(g->Id().model)}, {"identified", g->Id().Identified()},
                   {"clock_mhz", g->Id().model}, {"step_hz", stepText}, {"step_fraction", fraction},
                   {"min_hz", 0}, {"max_hz", HighestHertz(clock)}, {"word", WordText(word)},
                   {"stored_hz", HertzFromWord(word, clock)},
                   {"exact_hz", ExactHertz(static_cast<std::uint32_t>(word), clock)}});
    return Print(object);
  }
  std::cout << "device:  " << g->Usb().path << (g->Usb().serial.empty() ? "" : ", serial " + g->Usb().serial) << '\n'
            << "model:   " << ModelText(g->Id().model) << ", " << ClockText(g->Id()) << " clock"
            << (g->Id().Identified() ? "" : " (converted as 100 MHz)") << '\n'
            << "step:    " << stepText << " Hz (" << fraction << ")\n"
            << "range:   0 to " << HighestHertz(clock) << " Hz\n"
            << "stored:  word " << WordText(word) << ", " << HertzFromWord(word, clock) << " Hz\n";
}

void GetCommand(const GlobalOptions& options) {
  const auto g = OpenChosen(options);
  RequireIdentified(*g, options);
  const Clock clock = g->ConversionClock();
  const TuningWord word = g->ReadStoredWord();
  const std::string shown = HertzFromWord(word, clock), exact = ExactHertz(static_cast<std::uint32_t>(word), clock);
  if (options.json) {
    json object = DeviceJson(*g);
    object.update({{"stored_hz", shown}, {"exact_hz", exact}, {"word", WordText(word)}});
    return Print(object);
  }
  std::cout << shown << " Hz (word " << WordText(word) << ", exact output " << exact << " Hz)\n";
}

void SetCommand(const GlobalOptions& options, const std::string& frequency, bool store) {
  const auto g = OpenChosen(options);
  const Clock clock = g->ConversionClock();
  const TuningWord word = WordForFrequency(frequency, clock);
  g->SetWord(word);
  if (store) g->StoreWord(word);
  const std::string exact = ExactHertz(static_cast<std::uint32_t>(word), clock);
  if (options.json) {
    json object = DeviceJson(*g);
    object.update({{"word", WordText(word)}, {"exact_hz", exact}, {"stored", store}});
    return Print(object);
  }
  std::cout << "word " << WordText(word) << ", exact output " << exact << " Hz" << (store ? ", stored" : ", not stored")
            << '\n';
}

namespace {

std::string Duration(std::chrono::nanoseconds d) {
  char text[32];
  const double us = static_cast<double>(d.count()) / 1000.0;
  if (us < 10000) std::snprintf(text, sizeof text, "%.0f us", us);
  else std::snprintf(text, sizeof text, "%.3f ms", us / 1000.0);
  return text;
}

std::string TimeLeft(std::chrono::nanoseconds left) {
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

}  // namespace

bool SweepCommand(const GlobalOptions& options, const SweepOptions& sweep) {
  if (sweep.dwellMs < 0 || sweep.dwellMs > 3600e3) throw std::invalid_argument("--dwell wants 0 to 3600000 ms");
  // Caught before libusb starts its threads, which would otherwise take the signal and die of it.
  Interrupt interrupt;
  const auto g = OpenChosen(options);
  const Clock clock = g->ConversionClock();
  SweepPlan plan{FrequencyInRange(sweep.start, clock), FrequencyInRange(sweep.stop, clock), {}, sweep.points,
                 sweep.logarithmic};
  if (sweep.step) {
    const auto step = ParseFrequency(*sweep.step);
    if (!step) throw std::invalid_argument("--step: '" + *sweep.step + "' is not a frequency");
    plan.step = *step;
  }
  const std::vector<TuningWord> words = SweepWords(plan, clock);
  RequireIdentified(*g, options);
  // Where the output goes back to at the end: the registers are never written by a sweep.
  const TuningWord stored = g->ReadStoredWord();

  const bool progress = !options.json && isatty(fileno(stderr)) && options.verbose == 0;
  const auto dwell = std::chrono::nanoseconds(static_cast<long long>(sweep.dwellMs * 1e6));
  const std::size_t passes = sweep.forever ? 0 : sweep.count.value_or(1);
  const std::size_t total = passes * words.size();
  SweepTiming timing;
  bool interrupted = false;
  const auto start = SweepTiming::Clock::now();
  auto shown = start - std::chrono::seconds(1);
  std::size_t index = 0;
  for (std::size_t pass = 0; !interrupted && (sweep.forever || pass < passes); ++pass) {
    for (std::size_t i = 0; i < words.size(); ++i, ++index) {
      // Deadlines from the start, so that lateness does not add up.
      const auto deadline = start + dwell * static_cast<long long>(index);
      if (!interrupt.WaitUntil(deadline)) {
        interrupted = true;
        break;
      }
      const auto sent = SweepTiming::Clock::now();
      g->SetWord(words[i]);
      timing.Point(deadline, sent);
      const bool show = options.verbose > 0 || (progress && sent - shown >= std::chrono::milliseconds(100));
      if (!show) continue;
      const std::string hertz = ExactHertz(static_cast<std::uint32_t>(words[i]), clock);
      if (options.verbose > 0 && options.json) {
        Print({{"point", index + 1}, {"word", WordText(words[i])}, {"exact_hz", hertz},
               {"late_us", std::chrono::duration_cast<std::chrono::microseconds>(sent - deadline).count()}});
      } else if (options.verbose > 0) {
        std::cerr << "point " << index + 1 << ": " << hertz << " Hz (word " << WordText(words[i]) << "), late "
                  << Duration(sent - deadline) << '\n';
      } else {
        shown = sent;
        const std::string left = sweep.forever ? "-" : TimeLeft(dwell * static_cast<long long>(total - index - 1));
        std::fprintf(stderr, "\rpoint %zu%s  %s Hz  time left %s   ", index + 1,
                     sweep.forever ? "" : ("/" + std::to_string(total)).c_str(), hertz.c_str(), left.c_str());
      }
    }
  }
  if (progress) std::fputs("\n", stderr);
  if (!sweep.stay) g->SetWord(stored);

  const std::string period = Duration(timing.MeanPeriod()), mean = Duration(timing.MeanLateness()),
                    worst = Duration(timing.WorstLateness());
  if (options.json) {
    json summary = DeviceJson(*g);
    summary.update({{"points", timing.Points()}, {"interrupted", interrupted},
                    {"dwell_ms", sweep.dwellMs},
                    {"period_us", std::chrono::duration_cast<std::chrono::microseconds>(timing.MeanPeriod()).count()},
                    {"mean_late_us", std::chrono::duration_cast<std::chrono::microseconds>(timing.MeanLateness()).count()},
                    {"worst_late_us", std::chrono::duration_cast<std::chrono::microseconds>(timing.WorstLateness()).count()},
                    {"left_at", WordText(sweep.stay && timing.Points() > 0 ? words[(timing.Points() - 1) % words.size()] : stored)}});
    Print(summary);
  } else {
    std::cout << timing.Points() << " points" << (interrupted ? " (interrupted)" : "") << ", period " << period
              << " (dwell " << sweep.dwellMs << " ms), lateness mean " << mean << ", worst " << worst << '\n';
  }
  return !interrupted;
}

}  // namespace ondix::cli
