/*
 * Runs the sweep command. Settings, any frequency list and the CSV file are checked before the
 * generator is opened, because turning frequencies into tuning words needs the opened generator's
 * step size. A runner then hands out each step with its deadline. The loop waits for that
 * deadline, sends the word with the set-word packet only, records when it went, and reports the
 * point through SweepReport as CSV rows, verbose lines or a progress line. The stored word is read
 * before the loop so the runner can return the output to it. The first failed send is rethrown
 * after the loop, and only then are the summary and exit status produced.
 */
#include "cli/command_support.h"
#include "cli/commands.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "cli/exit_status.h"
#include "cli/values.h"
#include "domain/frequency_list.h"
#include "domain/limits.h"
#include "domain/sweep_plan.h"
#include "domain/sweep_runner.h"
#include "domain/typed_units.h"
#include "scpi/instrument.h"

#ifdef _WIN32
#include <io.h>
// Maps the POSIX names to the Windows C runtime ones, so the terminal check in SweepReport
// compiles on both.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace ondix::cli {

using device::Generator;
using nlohmann::json;

namespace {

// Integer division truncates towards zero: 1999 ns gives 1 µs, and -1500 ns gives -1.
long long Micros(std::chrono::nanoseconds d) { return d.count() / 1000; }

// "2026-12-16T17:52:11.123456Z"
std::string IsoTime(std::chrono::system_clock::time_point at) {
  // The whole microseconds since the epoch are split: the seconds go to the UTC calendar
  // conversion and the rest becomes the six-digit fraction. For example, 7000123 µs gives 7 s and
  // ".000123Z".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  // The 19 characters of date and time, the 8 of ".ffffffZ" and the terminator fit within 40.
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return text;
}

// Hours are not wrapped into days, so 90061 s shows as "25:01:01"; with no value the text is "-".
std::string TimeLeftText(std::optional<std::chrono::nanoseconds> left) {
  if (!left) return "-";
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

}  // namespace

namespace {

// The command line's values parsed but not yet converted into frequencies, since that conversion
// needs the step size of the opened generator.
struct SweepSettings {
  domain::Quantity start, stop;
  std::optional<domain::Quantity> step;
  std::optional<std::size_t> points;
  std::chrono::nanoseconds dwell;
  std::uint64_t passes;  // 0: until interrupted
};

// Everything that can be refused without the generator is, before it is opened.
SweepSettings Settings(const SweepOptions& s) {
  // --list excludes every range option, and without --list both ends of the range are required.
  if (s.list) {
    if (!s.start.empty() || s.step || s.points || s.logarithmic)
      throw UsageError("--list takes its frequencies from its file: no START, STOP, --step, --points or --log");
  } else if (s.start.empty() || s.stop.empty()) {
    throw UsageError("sweep wants START and STOP, or --list FILE");
  }
  // With --list the start and stop stay default quantities that are never used. Passes start at 1,
  // so there is one pass unless --count or --forever changes it.
  SweepSettings settings{s.list ? domain::Quantity{} : FrequencyQuantity(s.start),
                         s.list ? domain::Quantity{} : FrequencyQuantity(s.stop),
                         {},
                         {},
                         {},
                         1};
  // A range needs exactly one of --step and --points: both are refused, and so is neither.
  if (!s.list && s.step.has_value() == s.points.has_value()) throw UsageError("sweep wants --step F or --points N");
  if (s.step) settings.step = FrequencyQuantity(*s.step);
  if (s.points)
    settings.points = static_cast<std::size_t>(CountValue(*s.points, domain::MinSweepPoints, domain::MaxSweepPoints));
  // A logarithmic sweep is spaced by a count of points, so --log with --step alone is refused.
  if (s.logarithmic && !s.points) throw UsageError("--log wants --points");
  try {
    // The option's name goes in front of the parser's message, so the user sees which value was
    // refused.
    settings.dwell = DurationValue(s.dwell, domain::MaxDwell);
  } catch (const Error& e) {
    throw Reworded(e, std::string("--dwell: ") + e.what());
  }
  if (s.count) {
    try {
      settings.passes = CountValue(*s.count, 1, domain::MaxSweepPasses);
    } catch (const Error& e) {
      throw Reworded(e, std::string("--count: ") + e.what());
    }
  }
  // Checked after --count, so --forever overrides it: 0 passes means running until interrupted.
  if (s.forever) settings.passes = 0;
  return settings;
}

}  // namespace

// The list of --list, every line read and checked before the generator is opened.
std::vector<domain::ListEntry> ListOf(const SweepOptions& s, std::istream& in) {
  std::string text;
  // "-" reads the whole list from the command's input stream. A file is opened in binary mode, so
  // its bytes reach the parser without newline translation.
  if (*s.list == "-") {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(*s.list, std::ios::binary);
    if (!file) throw UsageError("--list: cannot read " + *s.list + ": " + std::generic_category().message(errno));
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  try {
    // Parse errors get the option and the file name in front.
    return domain::ParseFrequencyList(text);
  } catch (const Error& e) {
    throw Reworded(e, "--list " + *s.list + ": " + e.what());
  }
}

namespace {

// What a sweep sends: the list's words and dwells, or the range's words at one dwell.
std::vector<TuningWord> SweepWordsOf(const SweepOptions& s, const SweepSettings& settings,
                                     const std::vector<domain::ListEntry>& list, const StepSize& conversion,
                                     std::vector<std::chrono::nanoseconds>& dwells) {
  // A range sweep keeps this single dwell for every point. A list sweep replaces it with one dwell
  // per entry, either the entry's own dwell or --dwell.
  dwells = {settings.dwell};
  if (s.list) {
    std::vector<TuningWord> words;
    try {
      words = domain::ListWords(list, conversion);
    } catch (const Error& e) {
      throw Reworded(e, "--list " + *s.list + ": " + e.what());
    }
    dwells.clear();
    for (const auto& entry : list) dwells.push_back(entry.dwell.value_or(settings.dwell));
    return words;
  }
  // Start and stop are converted with the generator's step size to get their hertz values. The
  // step's magnitude goes in as typed.
  domain::SweepPlan plan{domain::FrequencyAt(settings.start, conversion, s.start).hertz,
                         domain::FrequencyAt(settings.stop, conversion, s.stop).hertz,
                         {},
                         settings.points,
                         s.logarithmic};
  if (settings.step) plan.step = settings.step->magnitude;
  // A negative step is refused before any word is worked out.
  if (settings.step && settings.step->IsNegative()) throw RangeError("--step: '" + *s.step + "' is below 0 Hz");
  return domain::SweepWords(plan, conversion);
}

// What a sweep tells as it goes: its CSV (a file or standard output), each point with -v (as
// text or JSON), or a progress line on a terminal; and its summary at the end.
class SweepReport {
 public:
  // "-" sends the CSV to the command's output, and any other name is truncated on opening. The
  // report is built before the generator is opened, so an unwritable file stops the command before
  // any device is touched.
  SweepReport(Context& c, const SweepOptions& s) : c_(c), s_(s) {
    if (s.csv && *s.csv == "-") {
      csv_ = &c.out;
    } else if (s.csv) {
      file_.open(*s.csv, std::ios::out | std::ios::trunc);
      if (!file_) throw UsageError("--csv: cannot write " + *s.csv);
      csv_ = &file_;
    }
    // The progress line is drawn only when nothing else writes there: no JSON, no CSV, no -v, the
    // error stream is the real std::cerr, and stderr is a terminal. The line overwrites itself
    // with a carriage return.
    progress_ = !c.options.json && !csv_ && c.options.verbose == 0 && &c.err == &std::cerr && isatty(fileno(stderr));
  }
  void Start() {
    if (csv_) *csv_ << "time,point,word,hertz\n";
  }
  // A point sent; false once the CSV cannot be written, and the sweep is to end.
  bool Point(const domain::SweepRunner::Step& step, domain::SweepRunner::SteadyClock::time_point sent,
             const std::string& hertz, const domain::SweepRunner& runner) {
    // After the first failed write no more rows are tried. Points are numbered from 1, and the
    // row's time is the wall clock at writing, not the send time.
    if (csv_ && !lost_) {
      *csv_ << IsoTime(std::chrono::system_clock::now()) << ',' << step.point + 1 << ',' << WordText(*step.word) << ','
            << hertz << '\n';
      // On standard output a line at a time, so that a reader that has gone is noticed at once.
      if (csv_ == &c_.out) csv_->flush();
      // A failed write leaves the stream failed, and that ends the sweep through the false return
      // below.
      if (!*csv_) lost_ = true;
    }
    if (c_.options.verbose > 0 && c_.options.json) {
      // late_us is how long after its due time the word was actually sent, in whole microseconds.
      Print(c_, {{"point", step.point + 1},
                 {"word", WordText(*step.word)},
                 {"exact_hz", hertz},
                 {"late_us", std::chrono::duration_cast<std::chrono::microseconds>(sent - step.due).count()}});
    } else if (c_.options.verbose > 0) {
      c_.err << "point " << step.point + 1 << ": " << hertz << " Hz (word " << WordText(*step.word) << "), late "
             << domain::DurationText(sent - step.due) << '\n';
    } else if (progress_ && sent - shown_ >= std::chrono::milliseconds(100)) {
      // The progress line is redrawn at most once per 100 ms of send time.
      shown_ = sent;
      // When the runner reports 0 total points, the count is shown without "/N".
      const std::string total = runner.TotalPoints() == 0 ? "" : "/" + std::to_string(runner.TotalPoints());
      std::fprintf(stderr, "\rpoint %llu%s  %s Hz  time left %s   ", static_cast<unsigned long long>(step.point + 1),
                   total.c_str(), hertz.c_str(), TimeLeftText(runner.TimeLeft(sent)).c_str());
    }
    return !lost_;
  }
  // The progress line ended, the CSV flushed; false when it could not be written.
  bool End() {
    // Ends the progress line so that later output starts on a line of its own.
    if (progress_) std::fputs("\n", stderr);
    // A failed final flush also counts as lost output.
    if (csv_ && !lost_) lost_ = !csv_->flush();
    return !lost_;
  }
  // Names the file unless the CSV went to standard output, says whether the output was put back,
  // and gives the OutputProblem status.
  int Lost(const domain::SweepRunner& runner) {
    c_.err << "ondix1ctl: the CSV could not be written" << (s_.csv && *s_.csv != "-" ? " to " + *s_.csv : std::string())
           << ": the sweep ended, and the output is " << (runner.Restored() ? "back at the stored frequency" : "left")
           << '\n';
    return OutputProblem;
  }
  void Summary(device::Generator& g, const SweepSettings& settings, const domain::SweepRunner& runner,
               std::optional<TuningWord> leftAt) {
    const domain::SweepTiming& timing = runner.Timing();
    const bool interrupted = runner.Result() == domain::SweepRunner::Outcome::Stopped;
    if (c_.options.json) {
      json summary = DeviceJson(g);
      summary.update({{"points", timing.Points()},
                      {"interrupted", interrupted},
                      {"dwell_s", domain::SecondsText(settings.dwell)},
                      {"period_us", Micros(timing.MeanPeriod())},
                      {"mean_late_us", Micros(timing.MeanLateness())},
                      {"worst_late_us", Micros(timing.WorstLateness())},
                      {"left_at", leftAt ? json(WordText(*leftAt)) : json(nullptr)}});
      Print(c_, summary);
    } else if (!csv_ || csv_ != &c_.out) {
      c_.out << timing.Points() << " points" << (interrupted ? " (interrupted)" : "") << ", period "
             << domain::DurationText(timing.MeanPeriod()) << " (dwell " << domain::DurationText(settings.dwell)
             << "), lateness mean " << domain::DurationText(timing.MeanLateness()) << ", worst "
             << domain::DurationText(timing.WorstLateness()) << '\n';
    }
  }

 private:
  Context& c_;
  const SweepOptions& s_;
  std::ofstream file_;
  std::ostream* csv_ = nullptr;
  bool progress_ = false;
  bool lost_ = false;  // the CSV could not be written: the sweep ends, its output put back
  // One second in the past, so the first point always passes the 100 ms test and is drawn.
  domain::SweepRunner::SteadyClock::time_point shown_ =
      domain::SweepRunner::SteadyClock::now() - std::chrono::seconds(1);
};

}  // namespace

// The order matters: the settings, the list and the CSV file are all checked before OpenChosen,
// and the words can only be worked out after it.
int SweepCommand(Context& c, const SweepOptions& s, Waiter& waiter) {
  const SweepSettings settings = Settings(s);
  const std::vector<domain::ListEntry> list = s.list ? ListOf(s, c.in) : std::vector<domain::ListEntry>{};
  SweepReport report(c, s);
  const auto g = OpenChosen(c);
  const StepSize conversion = ConversionOf(c, *g).Step();
  std::vector<std::chrono::nanoseconds> dwells;
  const std::vector<TuningWord> words = SweepWordsOf(s, settings, list, conversion, dwells);
  // Where the output goes back to at the end: the registers are never written by a sweep.
  const TuningWord stored = g->ReadStoredWord();

  report.Start();
  // With --stay the runner gets no word to return to, and the output stays where the sweep left
  // it.
  domain::SweepRunner runner(words, dwells, settings.passes, s.stay ? std::nullopt : std::optional(stored),
                             domain::SweepRunner::SteadyClock::now());
  std::optional<Error> failure;
  while (!runner.Finished()) {
    const domain::SweepRunner::Step step = runner.Next();
    // Once interrupted, the rest (putting the output back) goes at once.
    if (waiter.Signal() == 0 && !waiter.WaitUntil(step.due)) {
      runner.Stop(domain::SweepRunner::SteadyClock::now());
      continue;
    }
    const auto sent = domain::SweepRunner::SteadyClock::now();
    try {
      // A step with no word sends nothing but still counts as done.
      if (step.word) g->SetWord(*step.word);
    } catch (const Error& e) {
      // Only the first send failure is kept for rethrowing; the runner is told about each one and
      // decides what comes next.
      if (!failure) failure = e;
      runner.Failed();
      continue;
    }
    runner.Done(sent);
    // Only sweep points are reported; any other step is sent but not shown.
    if (step.action != domain::SweepRunner::Action::Point) continue;
    const std::string hertz = ExactOutputText(static_cast<std::uint32_t>(*step.word), conversion);
    // A CSV that can no longer be written stops the sweep.
    if (!report.Point(step, sent, hertz, runner)) runner.Stop(domain::SweepRunner::SteadyClock::now());
  }
  waiter.Finished();
  const bool written = report.End();
  // A send failure outranks lost CSV output, and both outrank the summary.
  if (failure) throw *failure;
  if (!written) return report.Lost(runner);
  // The word the output was left at: the stored word when it was put back, otherwise the last word
  // the runner sent.
  report.Summary(*g, settings, runner, runner.Restored() ? std::optional(stored) : runner.LastWord());
  // An interrupted sweep exits with the status for the signal that was received.
  return runner.Result() == domain::SweepRunner::Outcome::Stopped ? InterruptedStatus(waiter.Signal()) : Success;
}

}  // namespace ondix::cli
