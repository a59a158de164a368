/*
 * Handlers for the SOURce frequency, its step, the sweep, the list, the output, the clock
 * correction and the trigger commands. A command writes the settings through Generator().Change(),
 * and a query reads Generator().Current(). Most queries first let AnsweredLimit answer MINimum,
 * MAXimum or DEFault. A handler that needs the device either passes Resumes(call) to the
 * instrument, or suspends the session with Suspend(Wait::Device) and later calls the Resume with
 * an answer or an error. A bad parameter is refused with Refuse, which throws, so the handler
 * stops there.
 */
#include <optional>
#include <string>

#include "domain/frequency.h"
#include "domain/limits.h"
#include "domain/quantity.h"
#include "domain/sweep_plan.h"
#include "scpi/handlers.h"

namespace ondix::scpi::handlers {

namespace {

// A default-constructed SweepSettings: it gives the DEFault values for setting start, stop, points
// and dwell, and the values that queries report for DEFault.
const SweepSettings Defaults{};

// The highest frequency the present conversion step reaches, as text; queries use it as MAXimum.
std::string Highest(CommandContext& call) {
  return DecimalText(domain::HighestFrequency(call.Generator().Conversion().Step()));
}
// The exact conversion step as text: the least step that changes the word, which queries report as
// MINimum.
std::string Resolution(CommandContext& call) { return ExactStepText(call.Generator().Conversion().Step()); }

// A frequency parameter: a number with its suffix, MINimum, MAXimum, or DEFault when given.
Decimal FrequencyParameter(CommandContext& call, const std::string& p, std::optional<Decimal> standard = std::nullopt) {
  // DEFault is taken here only when a standard value is given; without one it goes to FrequencyOf
  // like any other text.
  if (SpecialOf(p) == Special::Default && standard) return *standard;
  return FrequencyOf(p, call.Generator().Conversion().Step());
}

// A span may be negative, so it runs from -highest to +highest, and MINimum is the negative end.
// The first field of a Quantity marks the sign: {true, highest} stands for -highest.
domain::Quantity SignedFrequency(CommandContext& call, const std::string& p) {
  const Decimal highest = domain::HighestFrequency(call.Generator().Conversion().Step());
  const Special s = SpecialOf(p);
  if (s == Special::Minimum) return {true, highest};
  if (s == Special::Maximum) return {false, highest};
  const domain::Quantity q = QuantityOf(p, FrequencyUnits);
  // Only the magnitude is checked, so both signs share one limit.
  if (Compare(q.magnitude, highest) > 0)
    Refuse(DataOutOfRange,
           "'" + p + "' is outside the range -" + DecimalText(highest) + " to " + DecimalText(highest) + " Hz");
  return q;
}

// The frequency parameter may be UP or DOWN, which steps by the increment; None means the
// parameter is a frequency value.
enum class Step { None, Up, Down };
constexpr Choice<Step> Steps[] = {{"UP", Step::Up}, {"DOWN", Step::Down}};

}  // namespace

void Frequency(CommandContext& call) {
  const std::string& p = Parameter(call);
  NoSweep(call);
  Instrument& g = call.Generator();
  // DEFault hands the work to the generator's Recall, which resumes the session when it is done.
  if (SpecialOf(p) == Special::Default) return g.Recall(Resumes(call));
  const StepSize conversion = g.Conversion().Step();
  const Step stepping = Matched(p, Steps).value_or(Step::None);
  const bool up = stepping == Step::Up;
  if (stepping == Step::None) {
    // FrequencyAt turns the value into hertz and the tuning word; the raw parameter text goes with
    // it for its error message.
    const domain::Frequency f = domain::FrequencyAt(domain::Quantity::Of(FrequencyOf(p, conversion)), conversion, p);
    return g.SetFrequency(f.hertz, f.word, Resumes(call));
  }
  // A step from the frequency last set, or from the exact output of the word the generator has.
  Resume resume = call.Suspend(Wait::Device);
  // The increment is read before the suspension, so the lambda uses the value it had when the
  // command was taken.
  const Decimal step = g.StepIncrement();
  g.Word([&g, resume, up, step, conversion](const Error* failure, TuningWord word) {
    // A failed read resumes the session with no answer and the error.
    if (failure) return resume(std::nullopt, failure);
    const auto known = g.KnownFrequency();
    const Decimal base = known ? *known : ExactOutput(static_cast<std::uint32_t>(word), conversion);
    const domain::Quantity next = up ? domain::Plus(domain::Quantity::Of(base), domain::Quantity::Of(step))
                                     : domain::Minus(domain::Quantity::Of(base), domain::Quantity::Of(step));
    // The callback runs after Frequency has returned, so an out-of-range step is caught here and
    // passed to the Resume rather than thrown.
    try {
      const domain::Frequency f = domain::FrequencyAt(next, conversion, domain::QuantityText(next) + " Hz");
      g.SetFrequency(f.hertz, f.word, [resume](const Error* e) { resume(std::nullopt, e); });
    } catch (const Error& e) {
      resume(std::nullopt, &e);
    }
  });
}

void FrequencyQuery(CommandContext& call) {
  Instrument& g = call.Generator();
  const StepSize conversion = g.Conversion().Step();
  // With a parameter, only MINimum (answered as 0) and MAXimum are allowed; any other text is
  // refused.
  if (!call.Command().params.empty()) {
    const std::string& p = Parameter(call);
    const Special s = SpecialOf(p);
    if (s != Special::Minimum && s != Special::Maximum) Refuse(IllegalParameterValue, p);
    return call.Answer(s == Special::Minimum ? "0" : Highest(call));
  }
  // A word the generator already knows is answered at once, without waiting on the device.
  if (const auto word = g.KnownWord()) return call.Answer(FrequencyText(*word, conversion));
  Resume resume = call.Suspend(Wait::Device);
  g.Word([resume, conversion](const Error* failure, TuningWord word) {
    if (failure)
      resume(std::nullopt, failure);
    else
      resume(FrequencyText(word, conversion), nullptr);
  });
}

// A step parameter: MINimum is the generator's own step, the least that changes its word.
Decimal StepParameter(CommandContext& call, const std::string& p, std::optional<Decimal> standard = std::nullopt) {
  if (SpecialOf(p) == Special::Minimum) return ExactOutput(1, call.Generator().Conversion().Step());
  return FrequencyParameter(call, p, standard);
}

// DEFault is 1000 Hz. A step that parses to zero is refused, because a zero step would never move
// the frequency.
void Increment(CommandContext& call) {
  const std::string& p = Parameter(call);
  Instrument& g = call.Generator();
  const Decimal step = StepParameter(call, p, DecimalOf(1000));
  if (step.digits == "0") Refuse(DataOutOfRange, "'" + p + "': a step is above 0 Hz");
  g.SetStepIncrement(step);
}
void IncrementQuery(CommandContext& call) {
  // The limits are the resolution, the highest frequency and 1000; the increment itself is given
  // only when no such keyword was asked.
  if (AnsweredLimit(call, Resolution(call), Highest(call), "1000")) return;
  call.Answer(DecimalText(call.Generator().StepIncrement()));
}

// --- the sweep: START and STOP, or CENTer and SPAN, each pair kept consistent with the other

void Start(CommandContext& call) {
  // Start and stop are set one at a time, and neither checks the other, so a stop below the start
  // is kept as it is given.
  const std::string& p = Parameter(call);
  SweepSettings& s = call.Generator().Change().sweep;
  s.start = FrequencyParameter(call, p, Defaults.start);
}
void StartQuery(CommandContext& call) {
  if (AnsweredLimit(call, "0", Highest(call), DecimalText(Defaults.start))) return;
  call.Answer(DecimalText(call.Generator().Current().sweep.start));
}

void Stop(CommandContext& call) {
  const std::string& p = Parameter(call);
  SweepSettings& s = call.Generator().Change().sweep;
  s.stop = FrequencyParameter(call, p, Defaults.stop);
}
void StopQuery(CommandContext& call) {
  if (AnsweredLimit(call, "0", Highest(call), DecimalText(Defaults.stop))) return;
  call.Answer(DecimalText(call.Generator().Current().sweep.stop));
}

// For example, start 1000 and stop 3000 give a center of 2000 and a span of 2000.
domain::Quantity CenterOf(const SweepSettings& s) {
  return domain::Half(domain::Plus(domain::Quantity::Of(s.start), domain::Quantity::Of(s.stop)));
}
domain::Quantity SpanOf(const SweepSettings& s) {
  return domain::Minus(domain::Quantity::Of(s.stop), domain::Quantity::Of(s.start));
}

// Start and stop from a center and a span, both within the range or neither set.
void SetCenterAndSpan(CommandContext& call, const domain::Quantity& center, const domain::Quantity& span,
                      const std::string& p) {
  // The span is split evenly around the center. Center 2000 and span -2000 give start 3000 and
  // stop 1000, a downward sweep.
  const domain::Quantity half = domain::Half(span);
  const domain::Quantity start = domain::Minus(center, half), stop = domain::Plus(center, half);
  const StepSize conversion = call.Generator().Conversion().Step();
  const auto within = [&](const domain::Quantity& q) {
    return !q.IsNegative() && Compare(q.magnitude, domain::HighestFrequency(conversion)) <= 0;
  };
  // Both ends are checked before either is written, so a refusal leaves the sweep as it was. For
  // example, center 1000 with span 4000 would start at -1000 and is refused.
  if (!within(start) || !within(stop))
    Refuse(DataOutOfRange, "'" + p + "': the sweep would run from " + domain::QuantityText(start) + " to " +
                               domain::QuantityText(stop) + " Hz, outside " + domain::RangeText(conversion));
  SweepSettings& s = call.Generator().Change().sweep;
  s.start = start.magnitude;
  s.stop = stop.magnitude;
}

void Center(CommandContext& call) {
  const std::string& p = Parameter(call);
  // The span is read from the settings being changed, so a SPAN given earlier in the same message
  // is kept.
  const SweepSettings& s = call.Generator().Change().sweep;
  const Decimal center = FrequencyParameter(call, p, CenterOf(Defaults).magnitude);
  SetCenterAndSpan(call, domain::Quantity::Of(center), SpanOf(s), p);
}
void CenterQuery(CommandContext& call) {
  if (AnsweredLimit(call, "0", Highest(call), domain::QuantityText(CenterOf(Defaults)))) return;
  call.Answer(domain::QuantityText(CenterOf(call.Generator().Current().sweep)));
}

void Span(CommandContext& call) {
  const std::string& p = Parameter(call);
  const SweepSettings& s = call.Generator().Change().sweep;
  // The span's own DEFault is the span of the defaults; MINimum and MAXimum are handled by
  // SignedFrequency.
  const domain::Quantity span = SpecialOf(p) == Special::Default ? SpanOf(Defaults) : SignedFrequency(call, p);
  SetCenterAndSpan(call, CenterOf(s), span, p);
}
void SpanQuery(CommandContext& call) {
  if (AnsweredLimit(call, "-" + Highest(call), Highest(call), domain::QuantityText(SpanOf(Defaults)))) return;
  call.Answer(domain::QuantityText(SpanOf(call.Generator().Current().sweep)));
}

// Points, or a step from which they follow (SWEep:STEP); the dwell, or the time it follows from.
void Points(CommandContext& call) {
  // A value must lie between MinSweepPoints and MaxSweepPoints; DEFault takes the default count.
  const std::string& p = Parameter(call);
  SweepSettings& s = call.Generator().Change().sweep;
  s.points = SpecialOf(p) == Special::Default
                 ? Defaults.points
                 : static_cast<std::size_t>(IntegerOf(p, domain::MinSweepPoints, domain::MaxSweepPoints));
  // Setting the points clears any SWEep:STEP, so the count that was given decides the points and
  // no step left from before does.
  s.step.reset();
}
void PointsQuery(CommandContext& call) {
  if (AnsweredLimit(call, std::to_string(domain::MinSweepPoints), std::to_string(domain::MaxSweepPoints),
                    std::to_string(Defaults.points)))
    return;
  // The answer is PointsPerPass, which a SWEep:STEP can make differ from the stored count.
  call.Answer(std::to_string(call.Generator().Current().sweep.PointsPerPass()));
}

// DEFault clears the step, and the point count then decides the points again.
void SweepStep(CommandContext& call) {
  const std::string& p = Parameter(call);
  SweepSettings& s = call.Generator().Change().sweep;
  if (SpecialOf(p) == Special::Default) return s.step.reset();
  const Decimal step = StepParameter(call, p);
  if (step.digits == "0") Refuse(DataOutOfRange, "'" + p + "': a step is above 0 Hz");
  // The old step is kept so that a step PointsPerPass refuses can be undone before the error is
  // rethrown, leaving the settings unchanged.
  const std::optional<Decimal> before = s.step;
  s.step = step;
  try {
    s.PointsPerPass();  // a step that gives too many points, or too fine, is refused now
  } catch (...) {
    s.step = before;
    throw;
  }
}
void SweepStepQuery(CommandContext& call) {
  const SweepSettings& s = call.Generator().Current().sweep;
  const domain::Quantity span = SpanOf(s);
  // The step is always reported positive, from the span's magnitude. With no step set it is
  // span/(points-1): a span of 1000 with 11 points gives 100.
  if (AnsweredLimit(call, Resolution(call), Highest(call),
                    domain::QuotientText({false, span.magnitude}, Defaults.points - 1)))
    return;
  if (s.step) return call.Answer(DecimalText(*s.step));
  call.Answer(domain::QuotientText({false, span.magnitude}, s.points - 1));
}

// The whole sweep time is spread over the points and rounded to the nearest nanosecond. For 1 s
// over 3 points, (1000000000+1)/3 gives 333333333 ns.
void Time(CommandContext& call) {
  const std::string& p = Parameter(call);
  SweepSettings& s = call.Generator().Change().sweep;
  // The point count includes any SWEep:STEP, so a step that gives too many points is refused here
  // as well.
  const auto points = static_cast<long long>(s.PointsPerPass());
  const std::chrono::nanoseconds most = domain::MaxDwell * points;
  std::chrono::nanoseconds total;
  const Special special = SpecialOf(p);
  if (special == Special::Minimum)
    total = {};
  else if (special == Special::Maximum)
    total = most;
  else if (special == Special::Default)
    total = Defaults.dwell * points;
  else
    total = domain::DurationOf(QuantityOf(p, TimeUnits), most, p);
  // The dwell that time gives each point, to the nanosecond.
  s.dwell = std::chrono::nanoseconds((total.count() + points / 2) / points);
}
// The answer is dwell × points, so a rounded dwell reads back a little short: 333333333 ns × 3 is
// 0.999999999 s.
void TimeQuery(CommandContext& call) {
  const SweepSettings& s = call.Generator().Current().sweep;
  const auto points = static_cast<long long>(s.PointsPerPass());
  if (AnsweredLimit(call, "0", domain::SecondsText(domain::MaxDwell * points),
                    domain::SecondsText(Defaults.dwell * points)))
    return;
  call.Answer(domain::SecondsText(s.dwell * points));
}

namespace {

// The passes of a sweep or a list: a number, or INFinity.
template <auto... Path>
void SetPasses(CommandContext& call) {
  // Path names the settings field to change, so the sweep and the list share this code.
  const std::string& p = Parameter(call);
  std::optional<std::uint64_t>& count = FieldOf<Path...>(call.Generator().Change());
  // INFinity empties the count, meaning no limit on passes; DEFault is one pass; any other value
  // must be between 1 and MaxSweepPasses.
  if (SpecialOf(p) == Special::Infinity)
    count.reset();
  else if (SpecialOf(p) == Special::Default)
    count = 1;
  else
    count = static_cast<std::uint64_t>(IntegerOf(p, 1, static_cast<long long>(domain::MaxSweepPasses)));
}
// An empty count is answered as the Infinity text.
void AnswerPasses(CommandContext& call, const std::optional<std::uint64_t>& count) {
  if (AnsweredLimit(call, "1", std::to_string(domain::MaxSweepPasses), "1")) return;
  call.Answer(count ? std::to_string(*count) : Infinity);
}

}  // namespace

void Count(CommandContext& call) { SetPasses<&Instrument::Settings::sweep, &SweepSettings::count>(call); }
void CountQuery(CommandContext& call) { AnswerPasses(call, call.Generator().Current().sweep.count); }

// --- the trigger system

// --- LIST: a table of frequencies, each with its dwell. Every point is checked when it is given;
// a list with one bad point is refused whole, with the point's number, and nothing changes.

namespace {

// Every point is read into a new vector, so a bad point throws before anything is stored.
template <typename T, typename Read>
std::vector<T> Points(CommandContext& call, std::size_t already, Read read) {
  const auto& params = call.Command().params;
  // The limit counts the points already held when appending: 5 held and 3 given need room for 8.
  if (already + params.size() > domain::MaxListPoints)
    Refuse(DataOutOfRange, "a list holds at most " + std::to_string(domain::MaxListPoints) + " points");
  std::vector<T> points;
  points.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Points are numbered from 1 after those already held, so a bad second point appended to 5 is
    // reported as "point 7: " with its original code.
    const std::string where = "point " + std::to_string(already + i + 1) + ": ";
    try {
      points.push_back(read(params[i]));
    } catch (const Error& e) {
      const ScpiError numbered = ScpiErrorOf(e);
      throw ScpiError{numbered.code, where + numbered.info};
    }
  }
  return points;
}

std::vector<Decimal> ListFrequencies(CommandContext& call, std::size_t already) {
  const StepSize conversion = call.Generator().Conversion().Step();
  return Points<Decimal>(call, already, [conversion](const std::string& p) {
    // A list frequency has no default, so DEFault is refused.
    if (SpecialOf(p) == Special::Default) Refuse(IllegalParameterValue, p);
    return FrequencyOf(p, conversion);
  });
}

std::vector<std::chrono::nanoseconds> ListDwells(CommandContext& call, std::size_t already) {
  return Points<std::chrono::nanoseconds>(call, already, [](const std::string& p) {
    // DEFault is the first dwell of a default ListSettings.
    if (SpecialOf(p) == Special::Default) return ListSettings{}.dwells.front();
    return DurationOf(p);
  });
}

// A list given anew, or appended to.
template <auto... Path, typename Read>
void Given(CommandContext& call, bool append, Read read) {
  // The frequency and dwell lists are set and sized separately; nothing here makes them match.
  auto& values = FieldOf<Path...>(call.Generator().Change());
  auto more = read(call, append ? values.size() : 0);
  // A new list replaces the old one whole by a swap; an append adds to the end.
  if (!append) return values.swap(more);
  values.insert(values.end(), more.begin(), more.end());
}

}  // namespace

// The values are joined by commas; an empty list gives an empty answer.
std::string FrequenciesText(const std::vector<Decimal>& frequencies) {
  std::string all;
  for (const Decimal& f : frequencies) all += (all.empty() ? "" : ",") + DecimalText(f);
  return all;
}

std::string DwellsText(const std::vector<std::chrono::nanoseconds>& dwells) {
  std::string all;
  for (const auto d : dwells) all += (all.empty() ? "" : ",") + domain::SecondsText(d);
  return all;
}

void ListFrequency(CommandContext& call) {
  Given<&Instrument::Settings::list, &ListSettings::frequencies>(call, false, ListFrequencies);
}
void ListFrequencyAppend(CommandContext& call) {
  Given<&Instrument::Settings::list, &ListSettings::frequencies>(call, true, ListFrequencies);
}
void ListFrequencyQuery(CommandContext& call) {
  call.Answer(FrequenciesText(call.Generator().Current().list.frequencies));
}
void ListFrequencyPointsQuery(CommandContext& call) {
  call.Answer(std::to_string(call.Generator().Current().list.frequencies.size()));
}

void ListDwell(CommandContext& call) {
  Given<&Instrument::Settings::list, &ListSettings::dwells>(call, false, ListDwells);
}
void ListDwellAppend(CommandContext& call) {
  Given<&Instrument::Settings::list, &ListSettings::dwells>(call, true, ListDwells);
}
void ListDwellQuery(CommandContext& call) { call.Answer(DwellsText(call.Generator().Current().list.dwells)); }
void ListDwellPointsQuery(CommandContext& call) {
  call.Answer(std::to_string(call.Generator().Current().list.dwells.size()));
}

void ListCount(CommandContext& call) { SetPasses<&Instrument::Settings::list, &ListSettings::count>(call); }
void ListCountQuery(CommandContext& call) { AnswerPasses(call, call.Generator().Current().list.count); }

// --- OUTPut: the device has no switch; OFF is the word 0, no oscillation

void Output(CommandContext& call) {
  // The parameter is parsed before NoSweep's check, so a bad boolean is refused first.
  const bool on = BooleanOf(Parameter(call));
  NoSweep(call);
  call.Generator().SetOutput(on, Resumes(call));
}
void OutputQuery(CommandContext& call) { call.Answer(call.Generator().OutputOn() ? "1" : "0"); }

// The clock's correction, in ppm: its parts are 10^-6 ppm.
void Correction(CommandContext& call) {
  const std::string& p = Parameter(call);
  using Policy = Instrument::CorrectionPolicy;
  // The policy is checked first: Refused turns away every client, and LockHolder accepts only the
  // client holding the lock.
  const Policy policy = call.Generator().CorrectionsBy();
  if (policy == Policy::Refused)
    Refuse(CommandProtected, "the server was not started with --allow-calibration; the administrator sets corrections");
  if (policy == Policy::LockHolder && !call.HoldsLock())
    Refuse(CommandProtected, "a correction is set only by the client that holds the instrument's lock");
  NoSweep(call);
  const Special s = SpecialOf(p);
  // MINimum and MAXimum are the ends of ±MaxCorrection, and DEFault is no correction. Any other
  // value is rounded into parts of 10^-6 ppm.
  const std::int64_t correction = s == Special::Minimum   ? -domain::MaxCorrection
                                  : s == Special::Maximum ? domain::MaxCorrection
                                  : s == Special::Default ? 0
                                                          : domain::RoundedCorrection(QuantityOf(p, PpmUnits), p);
  call.Generator().SetCorrection(correction, call.Client());
}
void CorrectionQuery(CommandContext& call) {
  using domain::CorrectionText, domain::MaxCorrection;
  if (AnsweredLimit(call, CorrectionText(-MaxCorrection), CorrectionText(MaxCorrection), CorrectionText(0))) return;
  call.Answer(domain::CorrectionText(call.Generator().Conversion().correction));
}

namespace {

void OutputMustBeOn(CommandContext& call) {
  if (!call.Generator().OutputOn()) Refuse(SettingsConflict, "the output is OFF: OUTPut ON first");
}

}  // namespace

// The checks run in order: CW mode, then the output being off, then a sweep already busy
// (InitIgnored).
void Initiate(CommandContext& call) {
  Instrument& g = call.Generator();
  if (g.Current().mode == FrequencyMode::Fixed)
    Refuse(SettingsConflict, "FREQuency:MODE is CW: set it to SWEep or LIST");
  OutputMustBeOn(call);
  if (g.Busy()) Refuse(InitIgnored, "a sweep is running or armed already");
  // StatusLater gives the engine a weak handle to this session's registers. A sweep failure that
  // comes later is pushed to them once, and is skipped if the session is gone.
  g.Initiate(Resumes(call), call.StatusLater());
}

void Continuous(CommandContext& call) {
  const bool on = BooleanOf(Parameter(call));
  Instrument& g = call.Generator();
  // OFF ends the sweep after the present pass, with none of the checks that ON needs.
  if (!on) return g.EndAfterThisPass();
  if (g.Current().mode == FrequencyMode::Fixed)
    Refuse(SettingsConflict, "FREQuency:MODE is CW: set it to SWEep or LIST");
  OutputMustBeOn(call);
  // There is no busy check here. If a sweep is running, the engine's Initiate answers with its
  // busy error.
  g.Change().sweep.continuous = true;
  g.Initiate(Resumes(call), call.StatusLater());
}
void ContinuousQuery(CommandContext& call) { call.Answer(call.Generator().Current().sweep.continuous ? "1" : "0"); }

void Abort(CommandContext& call) {
  Instrument& g = call.Generator();
  g.AbortSweep();
  // Abort does not always stop the sweep at once: a point already being sent is finished first.
  // The session therefore waits here before it carries out the next unit.
  UntilIdle(call, Wait::Device);
}

void TriggerTimer(CommandContext& call) {
  const std::string& p = Parameter(call);
  SweepSettings& s = call.Generator().Change().sweep;
  // DEFault takes the timer of a default SweepSettings. A period of zero is refused.
  const auto period = SpecialOf(p) == Special::Default ? SweepSettings{}.timer : DurationOf(p);
  if (period.count() == 0) Refuse(DataOutOfRange, "'" + p + "': a period is above 0 s");
  s.timer = period;
}
void TriggerTimerQuery(CommandContext& call) {
  if (AnsweredLimit(call, "0.000000001", domain::SecondsText(domain::MaxDwell),
                    domain::SecondsText(SweepSettings{}.timer)))
    return;
  call.Answer(domain::SecondsText(call.Generator().Current().sweep.timer));
}

}  // namespace ondix::scpi::handlers
