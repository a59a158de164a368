#include "scpi/commands.h"

#include <cctype>
#include <vector>

#include "domain/frequency.h"
#include "domain/sweep_plan.h"
#include "protocol/exact_frequency.h"

namespace ondix::scpi {

void Refuse(int code, std::string info) { throw ScpiError{code, std::move(info)}; }

namespace {

// SCPI's suffixes: MHZ is mega for hertz, as SCPI-99 has it, and MAHZ says so outright.
constexpr domain::UnitSpelling FrequencySpellings[] = {
    {"", 0, true}, {"HZ", 0, false}, {"KHZ", 3, false}, {"MHZ", 6, false}, {"MAHZ", 6, false}, {"GHZ", 9, false},
};
constexpr domain::UnitTable FrequencyUnits{"frequency", FrequencySpellings};
constexpr domain::UnitSpelling TimeSpellings[] = {
    {"", 0, true}, {"S", 0, false}, {"MS", -3, false}, {"US", -6, false}, {"NS", -9, false},
};
constexpr domain::UnitTable TimeUnits{"time", TimeSpellings};
constexpr domain::UnitSpelling NumberSpellings[] = {{"", 0, true}};
constexpr domain::UnitTable NumberUnits{"number", NumberSpellings};

constexpr auto MaxDwell = std::chrono::hours(1);
constexpr const char* Infinity = "9.9E37";  // SCPI's infinity

enum class Special { None, Minimum, Maximum, Default, Infinity };

Special SpecialOf(const std::string& p) {
  if (MnemonicMatches(p, "MINimum")) return Special::Minimum;
  if (MnemonicMatches(p, "MAXimum")) return Special::Maximum;
  if (MnemonicMatches(p, "DEFault")) return Special::Default;
  if (MnemonicMatches(p, "INFinity")) return Special::Infinity;
  return Special::None;
}

// IEEE 488.2's kinds of program data, told apart by their first character: only decimal numeric
// data goes on to be read as a number.
void RequireDecimal(const std::string& p) {
  const unsigned char first = static_cast<unsigned char>(p[0]);
  if (std::isalpha(first)) Refuse(IllegalParameterValue, p);                        // character data
  if (first == '"' || first == '\'' || first == '#') Refuse(DataTypeError, p);   // string, non-decimal, block
}

domain::Quantity QuantityOf(const std::string& p, const domain::UnitTable& units) {
  RequireDecimal(p);
  return domain::ParseQuantity(p, units);
}

const std::string& Only(Call& call, std::size_t least = 1) {
  const auto& params = call.Command().params;
  if (params.size() < least) Refuse(MissingParameter);
  if (params.size() > 1) Refuse(ParameterNotAllowed);
  static const std::string none;
  return params.empty() ? none : params[0];
}

void NoParameters(Call& call) {
  if (!call.Command().params.empty()) Refuse(ParameterNotAllowed);
}

Decimal FrequencyOf(const std::string& p, Clock clock) {
  const Special s = SpecialOf(p);
  if (s == Special::Minimum) return {};
  if (s == Special::Maximum) return domain::HighestFrequency(clock);
  return domain::FrequencyAt(QuantityOf(p, FrequencyUnits), clock, p).hertz;
}

long long IntegerOf(const std::string& p, long long least, long long most) {
  const Special s = SpecialOf(p);
  if (s == Special::Minimum) return least;
  if (s == Special::Maximum) return most;
  return domain::RoundedInteger(QuantityOf(p, NumberUnits), least, most, p);
}

std::chrono::nanoseconds DurationOf(const std::string& p) {
  const Special s = SpecialOf(p);
  if (s == Special::Minimum) return {};
  if (s == Special::Maximum) return MaxDwell;
  return domain::DurationOf(QuantityOf(p, TimeUnits), MaxDwell, p);
}

void NoSweep(Call& call) {
  if (call.Generator().Busy()) Refuse(SettingsConflict, "a sweep is running or armed: ABORt it first");
}

// The session waits for the generator; the result, or its error, ends the wait.
Instrument::Done Resumes(Call& call) {
  Resume resume = call.Suspend(Wait::Device);
  return [resume](const Error* failure) {
    resume(std::nullopt, failure ? std::optional(ScpiErrorOf(*failure)) : std::nullopt);
  };
}

// The session waits until no sweep runs: for *WAI, and after ABORt, whose sweep ends only once the
// output is back, so that what follows in the session (INIT) finds it ended.
void UntilIdle(Call& call, Wait wait) {
  if (!call.Generator().Busy()) return;
  Resume resume = call.Suspend(wait);
  call.Generator().WhenIdle(call.StatusLater(), [resume](const Error*) { resume(std::nullopt, std::nullopt); });
}

// Every frequency is answered the same way: the exact decimal of its value.
std::string FrequencyText(TuningWord word, Clock clock) { return ExactOutputText(static_cast<std::uint32_t>(word), clock); }

// A query of a setting may ask for its limits instead: MINimum, MAXimum, DEFault.
bool AnsweredLimit(Call& call, const std::string& least, const std::string& most, const std::string& standard) {
  if (call.Command().params.empty()) return false;
  const std::string& p = Only(call);
  switch (SpecialOf(p)) {
    case Special::Minimum: call.Answer(least); break;
    case Special::Maximum: call.Answer(most); break;
    case Special::Default: call.Answer(standard); break;
    default: Refuse(IllegalParameterValue, p);
  }
  return true;
}

bool BooleanOf(const std::string& p) {
  if (MnemonicMatches(p, "ON")) return true;
  if (MnemonicMatches(p, "OFF")) return false;
  return IntegerOf(p, 0, 1) == 1;
}

// Text from the device goes into a response: no control character, no field separator.
std::string Field(std::string text) {
  for (char& c : text)
    if (c == ',' || c == ';' || c == '"' || c == '\'') c = '_';
  return text.empty() ? "0" : text;
}

const SweepSettings Defaults{};

std::string Highest(Call& call) { return DecimalText(domain::HighestFrequency(call.Generator().ConversionClock())); }
std::string Resolution(Call& call) { return ExactStepText(call.Generator().ConversionClock()); }

// A frequency parameter: a number with its suffix, MINimum, MAXimum, or DEFault when given.
Decimal FrequencyParameter(Call& call, const std::string& p, std::optional<Decimal> standard = std::nullopt) {
  if (SpecialOf(p) == Special::Default && standard) return *standard;
  return FrequencyOf(p, call.Generator().ConversionClock());
}

domain::Quantity SignedFrequency(Call& call, const std::string& p) {
  const Decimal highest = domain::HighestFrequency(call.Generator().ConversionClock());
  const Special s = SpecialOf(p);
  if (s == Special::Minimum) return {true, highest};
  if (s == Special::Maximum) return {false, highest};
  const domain::Quantity q = QuantityOf(p, FrequencyUnits);
  if (Compare(q.magnitude, highest) > 0) Refuse(DataOutOfRange, "'" + p + "' is outside the range -" + DecimalText(highest) + " to " + DecimalText(highest) + " Hz");
  return q;
}

domain::Quantity Signed(const Decimal& d) { return {false, d}; }

// value / n exactly when it ends within 30 decimals, else cut there.
std::string Divided(const domain::Quantity& value, std::size_t n) {
  if (n == 0) return "0";
  std::string digits = value.magnitude.digits;
  int exponent = value.magnitude.exponent;
  if (exponent > 0) digits += std::string(static_cast<std::size_t>(exponent), '0'), exponent = 0;
  std::string quotient;
  unsigned long long remainder = 0;
  int places = -exponent;
  for (std::size_t i = 0; i < digits.size() || (remainder != 0 && places < 30 - exponent); ++i) {
    const int digit = i < digits.size() ? digits[i] - '0' : 0;
    if (i >= digits.size()) ++places;
    remainder = remainder * 10 + static_cast<unsigned>(digit);
    quotient += static_cast<char>('0' + remainder / n);
    remainder %= n;
  }
  const auto parsed = ParseDecimal(quotient);
  const Decimal result = Scaled(parsed ? *parsed : Decimal{}, -places);
  return (value.IsNegative() && result.digits != "0" ? "-" : "") + DecimalText(result);
}

// --- IEEE 488.2 common commands

void IdnQuery(Call& call) {
  NoParameters(call);
  call.Answer(std::string(Maker) + "," + ModelName + "," + Field(call.Generator().Serial()) + "," + call.Version());
}

void Rst(Call& call) {
  NoParameters(call);
  Instrument& g = call.Generator();
  g.AbortSweep();
  g.settings = {};
  g.sweepMode = false;
  g.stepIncrement = DecimalOf(1000);
  call.Status().opcArmed = false;
  UntilIdle(call, Wait::Device);
}

void Cls(Call& call) {
  NoParameters(call);
  Registers& r = call.Status();
  r.errors.Clear();
  r.esr = 0;
  r.operation.event = r.questionable.event = 0;
  r.opcArmed = false;
}

void Opc(Call& call) {
  NoParameters(call);
  call.Status().opcArmed = true;
  call.Generator().WhenIdle({}, [status = call.StatusLater()](const Error*) {
    const auto registers = status.lock();
    if (!registers || !registers->opcArmed) return;
    registers->esr |= 0x01;
    registers->opcArmed = false;
  });
}

void OpcQuery(Call& call) {
  NoParameters(call);
  if (!call.Generator().Busy()) return call.Answer("1");
  Resume resume = call.Suspend(Wait::Operation);
  call.Generator().WhenIdle(call.StatusLater(), [resume](const Error*) {
    // IEEE 488.2: nothing is pending any more, however the sweep ended. One that the generator
    // ended has put its error in this session's queue.
    resume(std::optional<std::string>("1"), std::nullopt);
  });
}

void Wai(Call& call) {
  NoParameters(call);
  UntilIdle(call, Wait::Command);
}

void EsrQuery(Call& call) {
  NoParameters(call);
  call.Answer(std::to_string(call.Status().esr));
  call.Status().esr = 0;
}

void Ese(Call& call) { call.Status().ese = static_cast<std::uint8_t>(IntegerOf(Only(call), 0, 255)); }
void EseQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().ese)); }
void Sre(Call& call) { call.Status().sre = static_cast<std::uint8_t>(IntegerOf(Only(call), 0, 255) & ~0x40); }
void SreQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().sre)); }
void StbQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().StatusByte())); }
void OptQuery(Call& call) { NoParameters(call), call.Answer("0"); }

void TstQuery(Call& call) {
  NoParameters(call);
  Resume resume = call.Suspend(Wait::Device);
  call.Generator().SelfTest([resume](int result) { resume(std::to_string(result), std::nullopt); });
}

void Sav(Call& call) {
  IntegerOf(Only(call), 0, 0);
  NoSweep(call);
  call.Generator().Store(Resumes(call));
}

void Rcl(Call& call) {
  IntegerOf(Only(call), 0, 0);
  NoSweep(call);
  call.Generator().Recall(Resumes(call));
}

void Trg(Call& call) {
  NoParameters(call);
  Instrument& g = call.Generator();
  if (!g.Armed()) Refuse(TriggerIgnored, "no sweep waits for a trigger: INITiate with TRIGger:SOURce BUS");
  g.Trigger(Resumes(call));
}

// The commands that, sent back, set the frequency and the sweep as they are now.
void LrnQuery(Call& call) {
  NoParameters(call);
  Instrument& g = call.Generator();
  const SweepSettings& s = g.settings;
  std::string text;
  if (const auto word = g.KnownWord())
    text += ":SOUR:FREQ:MODE CW;:SOUR:FREQ " + FrequencyText(*word, g.ConversionClock()) + ";";
  text += ":SOUR:FREQ:STAR " + DecimalText(s.start) + ";:SOUR:FREQ:STOP " + DecimalText(s.stop) + ";";
  if (s.step) text += ":SOUR:SWE:STEP " + DecimalText(*s.step) + ";";
  else text += ":SOUR:SWE:POIN " + std::to_string(s.points) + ";";
  text += ":SOUR:SWE:DWEL " + domain::SecondsText(s.dwell) + ";:SOUR:SWE:SPAC " + (s.logarithmic ? "LOG" : "LIN") +
          ";:SOUR:SWE:DIR " + (s.down ? "DOWN" : "UP") + ";:SOUR:SWE:COUN " +
          (s.count ? std::to_string(*s.count) : std::string("INF")) + ";:TRIG:SOUR " + (s.busTrigger ? "BUS" : "IMM") +
          ";:SOUR:FREQ:MODE " + (g.sweepMode ? "SWE" : "CW");
  call.Answer(text);
}

// --- SOURce: the output frequency

void Frequency(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  Instrument& g = call.Generator();
  if (SpecialOf(p) == Special::Default) return g.Recall(Resumes(call));
  const Clock clock = g.ConversionClock();
  const bool up = MnemonicMatches(p, "UP"), down = MnemonicMatches(p, "DOWN");
  if (!up && !down) {
    const domain::Frequency f = domain::FrequencyAt(Signed(FrequencyOf(p, clock)), clock, p);
    return g.SetFrequency(f.hertz, f.word, Resumes(call));
  }
  // A step from the frequency last set, or from the exact output of the word the generator has.
  Resume resume = call.Suspend(Wait::Device);
  const Decimal step = g.stepIncrement;
  g.Word([&g, resume, up, step, clock](const Error* failure, TuningWord word) {
    if (failure) return resume(std::nullopt, ScpiErrorOf(*failure));
    const auto known = g.KnownFrequency();
    const Decimal base = known ? *known : *ParseDecimal(FrequencyText(word, clock));
    const domain::Quantity next = up ? domain::Plus(Signed(base), Signed(step)) : domain::Minus(Signed(base), Signed(step));
    try {
      const domain::Frequency f = domain::FrequencyAt(next, clock, domain::QuantityText(next) + " Hz");
      g.SetFrequency(f.hertz, f.word, [resume](const Error* e) {
        resume(std::nullopt, e ? std::optional(ScpiErrorOf(*e)) : std::nullopt);
      });
    } catch (const Error& e) {
      resume(std::nullopt, ScpiErrorOf(e));
    }
  });
}

void FrequencyQuery(Call& call) {
  Instrument& g = call.Generator();
  const Clock clock = g.ConversionClock();
  if (!call.Command().params.empty()) {
    const std::string& p = Only(call);
    const Special s = SpecialOf(p);
    if (s != Special::Minimum && s != Special::Maximum) Refuse(IllegalParameterValue, p);
    return call.Answer(s == Special::Minimum ? "0" : Highest(call));
  }
  if (const auto word = g.KnownWord()) return call.Answer(FrequencyText(*word, clock));
  Resume resume = call.Suspend(Wait::Device);
  g.Word([resume, clock](const Error* failure, TuningWord word) {
    if (failure) resume(std::nullopt, ScpiErrorOf(*failure));
    else resume(FrequencyText(word, clock), std::nullopt);
  });
}

// A step parameter: MINimum is the generator's own step, the least that changes its word.
Decimal StepParameter(Call& call, const std::string& p, std::optional<Decimal> standard = std::nullopt) {
  if (SpecialOf(p) == Special::Minimum) return *ParseDecimal(Resolution(call));
  return FrequencyParameter(call, p, standard);
}

void Increment(Call& call) {
  const std::string& p = Only(call);
  Instrument& g = call.Generator();
  const Decimal step = StepParameter(call, p, DecimalOf(1000));
  if (step.digits == "0") Refuse(DataOutOfRange, "'" + p + "': a step is above 0 Hz");
  g.stepIncrement = step;
}
void IncrementQuery(Call& call) {
  if (AnsweredLimit(call, Resolution(call), Highest(call), "1000")) return;
  call.Answer(DecimalText(call.Generator().stepIncrement));
}

// --- the sweep: START and STOP, or CENTer and SPAN, each pair kept consistent with the other

void Start(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  call.Generator().settings.start = FrequencyParameter(call, p, Defaults.start);
}
void StartQuery(Call& call) {
  if (AnsweredLimit(call, "0", Highest(call), DecimalText(Defaults.start))) return;
  call.Answer(DecimalText(call.Generator().settings.start));
}

void Stop(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  call.Generator().settings.stop = FrequencyParameter(call, p, Defaults.stop);
}
void StopQuery(Call& call) {
  if (AnsweredLimit(call, "0", Highest(call), DecimalText(Defaults.stop))) return;
  call.Answer(DecimalText(call.Generator().settings.stop));
}

domain::Quantity CenterOf(const SweepSettings& s) { return domain::Half(domain::Plus(Signed(s.start), Signed(s.stop))); }
domain::Quantity SpanOf(const SweepSettings& s) { return domain::Minus(Signed(s.stop), Signed(s.start)); }

// Start and stop from a center and a span, both within the range or neither set.
void SetCenterAndSpan(Call& call, const domain::Quantity& center, const domain::Quantity& span, const std::string& p) {
  const domain::Quantity half = domain::Half(span);
  const domain::Quantity start = domain::Minus(center, half), stop = domain::Plus(center, half);
  const Clock clock = call.Generator().ConversionClock();
  const auto within = [&](const domain::Quantity& q) {
    return !q.IsNegative() && Compare(q.magnitude, domain::HighestFrequency(clock)) <= 0;
  };
  if (!within(start) || !within(stop))
    Refuse(DataOutOfRange, "'" + p + "': the sweep would run from " + domain::QuantityText(start) + " to " +
                               domain::QuantityText(stop) + " Hz, outside " + domain::RangeText(clock));
  call.Generator().settings.start = start.magnitude;
  call.Generator().settings.stop = stop.magnitude;
}

void Center(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  const Decimal center = FrequencyParameter(call, p, CenterOf(Defaults).magnitude);
  SetCenterAndSpan(call, Signed(center), SpanOf(call.Generator().settings), p);
}
void CenterQuery(Call& call) {
  if (AnsweredLimit(call, "0", Highest(call), domain::QuantityText(CenterOf(Defaults)))) return;
  call.Answer(domain::QuantityText(CenterOf(call.Generator().settings)));
}

void Span(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  const domain::Quantity span = SpecialOf(p) == Special::Default ? SpanOf(Defaults) : SignedFrequency(call, p);
  SetCenterAndSpan(call, CenterOf(call.Generator().settings), span, p);
}
void SpanQuery(Call& call) {
  if (AnsweredLimit(call, "-" + Highest(call), Highest(call), domain::QuantityText(SpanOf(Defaults)))) return;
  call.Answer(domain::QuantityText(SpanOf(call.Generator().settings)));
}

void Mode(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  if (MnemonicMatches(p, "CW") || MnemonicMatches(p, "FIXed")) call.Generator().sweepMode = false;
  else if (MnemonicMatches(p, "SWEep")) call.Generator().sweepMode = true;
  else Refuse(IllegalParameterValue, p);
}
void ModeQuery(Call& call) { NoParameters(call), call.Answer(call.Generator().sweepMode ? "SWE" : "CW"); }

// Points, or a step from which they follow (SWEep:STEP); the dwell, or the time it follows from.
void Points(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  SweepSettings& s = call.Generator().settings;
  s.points = SpecialOf(p) == Special::Default ? Defaults.points
                                              : static_cast<std::size_t>(IntegerOf(p, 2, domain::MaxSweepPoints));
  s.step.reset();
}
void PointsQuery(Call& call) {
  if (AnsweredLimit(call, "2", std::to_string(domain::MaxSweepPoints), std::to_string(Defaults.points))) return;
  call.Answer(std::to_string(call.Generator().settings.PointsPerPass()));
}

void SweepStep(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  SweepSettings& s = call.Generator().settings;
  if (SpecialOf(p) == Special::Default) return s.step.reset();
  const Decimal step = StepParameter(call, p);
  if (step.digits == "0") Refuse(DataOutOfRange, "'" + p + "': a step is above 0 Hz");
  const std::optional<Decimal> before = s.step;
  s.step = step;
  try {
    s.PointsPerPass();  // a step that gives too many points, or too fine, is refused now
  } catch (...) {
    s.step = before;
    throw;
  }
}
void SweepStepQuery(Call& call) {
  const SweepSettings& s = call.Generator().settings;
  const domain::Quantity span = SpanOf(s);
  if (AnsweredLimit(call, Resolution(call), Highest(call), Divided({false, span.magnitude}, Defaults.points - 1))) return;
  if (s.step) return call.Answer(DecimalText(*s.step));
  call.Answer(Divided({false, span.magnitude}, s.points - 1));
}

void Dwell(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  call.Generator().settings.dwell = SpecialOf(p) == Special::Default ? Defaults.dwell : DurationOf(p);
}
void DwellQuery(Call& call) {
  if (AnsweredLimit(call, "0", domain::SecondsText(MaxDwell), domain::SecondsText(Defaults.dwell))) return;
  call.Answer(domain::SecondsText(call.Generator().settings.dwell));
}

void Time(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  SweepSettings& s = call.Generator().settings;
  const auto points = static_cast<long long>(s.PointsPerPass());
  const std::chrono::nanoseconds most = MaxDwell * points;
  std::chrono::nanoseconds total;
  const Special special = SpecialOf(p);
  if (special == Special::Minimum) total = {};
  else if (special == Special::Maximum) total = most;
  else if (special == Special::Default) total = Defaults.dwell * points;
  else total = domain::DurationOf(QuantityOf(p, TimeUnits), most, p);
  // The dwell that time gives each point, to the nanosecond.
  s.dwell = std::chrono::nanoseconds((total.count() + points / 2) / points);
}
void TimeQuery(Call& call) {
  const SweepSettings& s = call.Generator().settings;
  const auto points = static_cast<long long>(s.PointsPerPass());
  if (AnsweredLimit(call, "0", domain::SecondsText(MaxDwell * points), domain::SecondsText(Defaults.dwell * points))) return;
  call.Answer(domain::SecondsText(s.dwell * points));
}

void Spacing(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  if (MnemonicMatches(p, "LINear")) call.Generator().settings.logarithmic = false;
  else if (MnemonicMatches(p, "LOGarithmic")) call.Generator().settings.logarithmic = true;
  else Refuse(IllegalParameterValue, p);
}
void SpacingQuery(Call& call) {
  NoParameters(call), call.Answer(call.Generator().settings.logarithmic ? "LOG" : "LIN");
}

void Direction(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  if (MnemonicMatches(p, "UP")) call.Generator().settings.down = false;
  else if (MnemonicMatches(p, "DOWN")) call.Generator().settings.down = true;
  else Refuse(IllegalParameterValue, p);
}
void DirectionQuery(Call& call) { NoParameters(call), call.Answer(call.Generator().settings.down ? "DOWN" : "UP"); }

void Count(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  auto& count = call.Generator().settings.count;
  if (SpecialOf(p) == Special::Infinity) count.reset();
  else if (SpecialOf(p) == Special::Default) count = 1;
  else count = static_cast<std::uint64_t>(IntegerOf(p, 1, static_cast<long long>(domain::MaxSweepPasses)));
}
void CountQuery(Call& call) {
  if (AnsweredLimit(call, "1", std::to_string(domain::MaxSweepPasses), "1")) return;
  const auto& count = call.Generator().settings.count;
  call.Answer(count ? std::to_string(*count) : Infinity);
}

// --- the trigger system

void Initiate(Call& call) {
  NoParameters(call);
  Instrument& g = call.Generator();
  if (!g.sweepMode) Refuse(SettingsConflict, "FREQuency:MODE is CW: set it to SWEep");
  if (g.Busy()) Refuse(InitIgnored, "a sweep is running or armed already");
  g.Initiate(Resumes(call), call.StatusLater());
}

void Continuous(Call& call) {
  const bool on = BooleanOf(Only(call));
  Instrument& g = call.Generator();
  if (!on) {
    g.settings.continuous = false;
    return g.EndAfterThisPass();
  }
  if (!g.sweepMode) Refuse(SettingsConflict, "FREQuency:MODE is CW: set it to SWEep");
  NoSweep(call);
  g.settings.continuous = true;
  g.Initiate(Resumes(call), call.StatusLater());
}
void ContinuousQuery(Call& call) { NoParameters(call), call.Answer(call.Generator().settings.continuous ? "1" : "0"); }

void Abort(Call& call) {
  NoParameters(call);
  Instrument& g = call.Generator();
  // ABORt ends a continuous sweep too, where SCPI-99 would have it start again.
  g.settings.continuous = false;
  g.AbortSweep();
  UntilIdle(call, Wait::Device);
}

void TriggerSource(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  if (MnemonicMatches(p, "IMMediate")) call.Generator().settings.busTrigger = false;
  else if (MnemonicMatches(p, "BUS")) call.Generator().settings.busTrigger = true;
  else Refuse(IllegalParameterValue, p);
}
void TriggerSourceQuery(Call& call) {
  NoParameters(call), call.Answer(call.Generator().settings.busTrigger ? "BUS" : "IMM");
}

// --- STATus: OPERation (bit 3 sweeping, bit 5 waiting for a trigger) and QUEStionable (bit 9
// generator missing), each with its condition, event, enable and transition filters

template <StatusGroup Registers::*group>
void EventQuery(Call& call) {
  NoParameters(call);
  StatusGroup& g = call.Status().*group;
  call.Answer(std::to_string(g.event));
  g.event = 0;
}
template <StatusGroup Registers::*group>
void ConditionQuery(Call& call) {
  NoParameters(call), call.Answer(std::to_string((call.Status().*group).condition));
}
template <StatusGroup Registers::*group, std::uint16_t StatusGroup::*field>
void Mask(Call& call) {
  (call.Status().*group).*field = static_cast<std::uint16_t>(IntegerOf(Only(call), 0, 32767));
}
template <StatusGroup Registers::*group, std::uint16_t StatusGroup::*field>
void MaskQuery(Call& call) {
  NoParameters(call), call.Answer(std::to_string((call.Status().*group).*field));
}

void Preset(Call& call) {
  NoParameters(call);
  call.Status().operation.Preset();
  call.Status().questionable.Preset();
}

// --- SYSTem

void ErrorNextQuery(Call& call) { NoParameters(call), call.Answer(call.Status().errors.Pop()); }
void ErrorAllQuery(Call& call) {
  NoParameters(call);
  ErrorQueue& errors = call.Status().errors;
  std::string all = errors.Pop();
  while (errors.Count() > 0) all += "," + errors.Pop();
  call.Answer(all);
}
void ErrorCountQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().errors.Count())); }
void ErrorCodeQuery(Call& call) {
  NoParameters(call);
  const std::string next = call.Status().errors.Pop();
  call.Answer(next.substr(0, next.find(',')));
}
void ErrorCodeAllQuery(Call& call) {
  NoParameters(call);
  ErrorQueue& errors = call.Status().errors;
  std::string all;
  do {
    const std::string next = errors.Pop();
    all += (all.empty() ? "" : ",") + next.substr(0, next.find(','));
  } while (errors.Count() > 0);
  call.Answer(all);
}
void VersionQuery(Call& call) { NoParameters(call), call.Answer(ScpiVersion); }

using R = Registers;
using G = StatusGroup;

constexpr CommandRow Table[] = {
    {"*IDN", nullptr, IdnQuery, "", "identity: maker, model, serial (0 without one), version"},
    {"*RST", Rst, nullptr, "", "ends a sweep and resets every setting of it; the output stays as it is"},
    {"*CLS", Cls, nullptr, "", "clears the error queue and the event registers"},
    {"*OPC", Opc, OpcQuery, "", "operation complete: 1 once no sweep runs or waits (the query waits for it)"},
    {"*WAI", Wai, nullptr, "", "waits until no sweep runs or waits before the next command"},
    {"*ESR", nullptr, EsrQuery, "", "the standard event status register, read and cleared"},
    {"*ESE", Ese, EseQuery, "<0-255>", "the event status enable mask"},
    {"*STB", nullptr, StbQuery, "", "the status byte: 128 operation, 64 summary, 32 event, 8 questionable, 4 error"},
    {"*SRE", Sre, SreQuery, "<0-255>", "the service request enable mask"},
    {"*TST", nullptr, TstQuery, "", "self-test: 0 well, 1 generator missing, 2 not an Ondix-1, 3 failed"},
    {"*OPT", nullptr, OptQuery, "", "the options: 0, none"},
    {"*LRN", nullptr, LrnQuery, "", "the commands that, sent back, restore the frequency and the sweep"},
    {"*TRG", Trg, nullptr, "", "starts the sweep that INITiate armed with TRIGger:SOURce BUS"},
    {"*SAV", Sav, nullptr, "0", "stores the output's word in the generator's registers (written only if it differs)"},
    {"*RCL", Rcl, nullptr, "0", "sets the output to the stored word"},
    {"[SOURce] FREQuency [CW|FIXed]", Frequency, FrequencyQuery, "<frequency>|MINimum|MAXimum|DEFault|UP|DOWN",
     "the output frequency, converted exactly; DEFault is the stored one; UP and DOWN step by FREQuency:STEP", "[MINimum|MAXimum]"},
    {"[SOURce] FREQuency STEP [INCRement]", Increment, IncrementQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "the step of FREQuency UP and DOWN (default 1000 Hz)", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency STARt", Start, StartQuery, "<frequency>|MINimum|MAXimum|DEFault", "the sweep's first frequency", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency STOP", Stop, StopQuery, "<frequency>|MINimum|MAXimum|DEFault", "the sweep's last frequency", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency CENTer", Center, CenterQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "the sweep's center; STARt and STOP follow, the span held", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency SPAN", Span, SpanQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "STOP less STARt; both follow, the center held", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency MODE", Mode, ModeQuery, "CW|FIXed|SWEep", "a fixed frequency, or a sweep on INITiate"},
    {"[SOURce] SWEep POINts", Points, PointsQuery, "<2-1000000>|MINimum|MAXimum|DEFault",
     "the sweep's points, both ends included", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep STEP", SweepStep, SweepStepQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "linear steps of this size from STARt towards STOP; the points follow (DEFault: points again)", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep DWELl", Dwell, DwellQuery, "<time>|MINimum|MAXimum|DEFault", "the time at each point, 0 to 3600 s", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep TIME", Time, TimeQuery, "<time>|MINimum|MAXimum|DEFault",
     "the time of one pass, the dwell times the points; the dwell follows", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep SPACing", Spacing, SpacingQuery, "LINear|LOGarithmic", "equal steps or equal ratios"},
    {"[SOURce] SWEep DIRection", Direction, DirectionQuery, "UP|DOWN", "from STARt to STOP, or back"},
    {"[SOURce] SWEep COUNt", Count, CountQuery, "<1-1000000000>|INFinity|MINimum|MAXimum|DEFault", "passes of the sweep", "[MINimum|MAXimum|DEFault]"},
    {"INITiate [IMMediate]", Initiate, nullptr, "", "starts the sweep (FREQuency:MODE SWEep), or arms it for *TRG"},
    {"INITiate CONTinuous", Continuous, ContinuousQuery, "ON|OFF|1|0",
     "ON: a sweep that repeats until ABORt; OFF: it ends with its pass"},
    {"ABORt", Abort, nullptr, "", "ends or disarms the sweep, INITiate:CONTinuous too; the output goes back to the stored frequency before the next command runs"},
    {"TRIGger [SEQuence] [IMMediate]", Trg, nullptr, "", "as *TRG"},
    {"TRIGger [SEQuence] SOURce", TriggerSource, TriggerSourceQuery, "IMMediate|BUS",
     "IMMediate: INITiate starts the sweep; BUS: it waits for *TRG"},
    {"STATus OPERation [EVENt]", nullptr, EventQuery<&R::operation>, "",
     "operation events (8 sweeping, 32 waiting for a trigger), read and cleared"},
    {"STATus OPERation CONDition", nullptr, ConditionQuery<&R::operation>, "", "the operation condition as it is"},
    {"STATus OPERation ENABle", Mask<&R::operation, &G::enable>, MaskQuery<&R::operation, &G::enable>, "<0-32767>",
     "the operation events summarised in bit 7 of the status byte"},
    {"STATus OPERation PTRansition", Mask<&R::operation, &G::positive>, MaskQuery<&R::operation, &G::positive>,
     "<0-32767>", "the conditions whose rise is an event"},
    {"STATus OPERation NTRansition", Mask<&R::operation, &G::negative>, MaskQuery<&R::operation, &G::negative>,
     "<0-32767>", "the conditions whose fall is an event"},
    {"STATus QUEStionable [EVENt]", nullptr, EventQuery<&R::questionable>, "",
     "questionable events (512 generator missing), read and cleared"},
    {"STATus QUEStionable CONDition", nullptr, ConditionQuery<&R::questionable>, "", "the questionable condition as it is"},
    {"STATus QUEStionable ENABle", Mask<&R::questionable, &G::enable>, MaskQuery<&R::questionable, &G::enable>,
     "<0-32767>", "the questionable events summarised in bit 3 of the status byte"},
    {"STATus QUEStionable PTRansition", Mask<&R::questionable, &G::positive>,
     MaskQuery<&R::questionable, &G::positive>, "<0-32767>", "the conditions whose rise is an event"},
    {"STATus QUEStionable NTRansition", Mask<&R::questionable, &G::negative>,
     MaskQuery<&R::questionable, &G::negative>, "<0-32767>", "the conditions whose fall is an event"},
    {"STATus PRESet", Preset, nullptr, "", "enables no event, and lets every rise through the filters and no fall"},
    {"SYSTem ERRor [NEXT]", nullptr, ErrorNextQuery, "", "the oldest error of this session, taken from its queue"},
    {"SYSTem ERRor ALL", nullptr, ErrorAllQuery, "", "every error of this session's queue, taken from it"},
    {"SYSTem ERRor COUNt", nullptr, ErrorCountQuery, "", "the errors in this session's queue"},
    {"SYSTem ERRor CODE [NEXT]", nullptr, ErrorCodeQuery, "", "the number of the oldest error, taken from the queue"},
    {"SYSTem ERRor CODE ALL", nullptr, ErrorCodeAllQuery, "", "the numbers of every error, taken from the queue"},
    {"SYSTem VERSion", nullptr, VersionQuery, "", "the SCPI version: 1999.0"},
};

struct Element {
  std::vector<std::string> forms;
  bool optional;
};

std::vector<Element> Elements(const char* pattern) {
  std::vector<Element> elements;
  const std::string text = pattern;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(at, end - at);
    Element element{{}, token.front() == '['};
    if (element.optional) token = token.substr(1, token.size() - 2);
    for (std::size_t from = 0;;) {
      const std::size_t bar = token.find('|', from);
      element.forms.push_back(token.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    elements.push_back(element);
    at = end + 1;
  }
  return elements;
}

bool Match(const std::vector<std::string>& path, std::size_t p, const std::vector<Element>& elements, std::size_t e) {
  if (e == elements.size()) return p == path.size();
  if (elements[e].optional && Match(path, p, elements, e + 1)) return true;
  if (p == path.size()) return false;
  for (const std::string& form : elements[e].forms)
    if (MnemonicMatches(path[p], form) && Match(path, p + 1, elements, e + 1)) return true;
  return false;
}

}  // namespace

std::span<const CommandRow> CommandTable() { return Table; }

const CommandRow* FindCommand(const Unit& unit) {
  static const auto elements = [] {
    std::vector<std::vector<Element>> all;
    for (const CommandRow& row : Table) all.push_back(Elements(row.pattern));
    return all;
  }();
  for (std::size_t i = 0; i < std::size(Table); ++i) {
    const bool common = Table[i].pattern[0] == '*';
    if (unit.common != common) continue;
    if (common ? unit.path[0] == Table[i].pattern : Match(unit.path, 0, elements[i], 0)) return &Table[i];
  }
  return nullptr;
}

}  // namespace ondix::scpi
