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
  if (call.Generator().Sweeping()) Refuse(SettingsConflict, "a sweep is running: ABORt it first");
}

// The session waits for the generator; the result, or its error, ends the wait.
Instrument::Done Resumes(Call& call) {
  Resume resume = call.Suspend(Wait::Device);
  return [resume](const Error* failure) {
    resume(std::nullopt, failure ? std::optional(ScpiErrorOf(*failure)) : std::nullopt);
  };
}

std::string FrequencyText(TuningWord word, Clock clock) {
  return ExactHertz(static_cast<std::uint32_t>(word), clock);
}

// Text from the device goes into a response: no control character, no field separator.
std::string Field(std::string text) {
  for (char& c : text)
    if (c == ',' || c == ';' || c == '"' || c == '\'') c = '_';
  return text.empty() ? "0" : text;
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
  call.Status().opcArmed = false;
}

void Cls(Call& call) {
  NoParameters(call);
  Registers& r = call.Status();
  r.errors.Clear();
  r.esr = 0;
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
  if (!call.Generator().Sweeping()) return call.Answer("1");
  Resume resume = call.Suspend(Wait::Operation);
  call.Generator().WhenIdle(call.StatusLater(), [resume](const Error* failure) {
    // A sweep that ended because the generator failed did not complete: no 1 for it, and the
    // error is in this session's queue.
    resume(failure ? std::nullopt : std::optional<std::string>("1"), std::nullopt);
  });
}

void Wai(Call& call) {
  NoParameters(call);
  if (!call.Generator().Sweeping()) return;
  Resume resume = call.Suspend(Wait::Command);
  call.Generator().WhenIdle(call.StatusLater(), [resume](const Error*) { resume(std::nullopt, std::nullopt); });
}

void EsrQuery(Call& call) {
  NoParameters(call);
  call.Answer(std::to_string(call.Status().esr));
  call.Status().esr = 0;
}

void Ese(Call& call) { call.Status().ese = static_cast<std::uint8_t>(IntegerOf(Only(call), 0, 255)); }
void EseQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().ese)); }
void Sre(Call& call) { call.Status().sre = static_cast<std::uint8_t>(IntegerOf(Only(call), 0, 255)); }
void SreQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().sre)); }
void StbQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().StatusByte())); }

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

// --- SOURce: the output frequency and the sweep

void Frequency(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  Instrument& g = call.Generator();
  if (SpecialOf(p) == Special::Default) return g.Recall(Resumes(call));
  const Clock clock = g.ConversionClock();
  const TuningWord word = *WordFromDecimal(FrequencyOf(p, clock), clock);
  g.SetWord(word, Resumes(call));
}

void FrequencyQuery(Call& call) {
  Instrument& g = call.Generator();
  const Clock clock = g.ConversionClock();
  if (!call.Command().params.empty()) {
    const std::string& p = Only(call);
    const Special s = SpecialOf(p);
    if (s != Special::Minimum && s != Special::Maximum) Refuse(IllegalParameterValue, p);
    return call.Answer(s == Special::Minimum ? "0" : DecimalText(domain::HighestFrequency(clock)));
  }
  if (const auto word = g.KnownWord()) return call.Answer(FrequencyText(*word, clock));
  Resume resume = call.Suspend(Wait::Device);
  g.Word([resume, clock](const Error* failure, TuningWord word) {
    if (failure) resume(std::nullopt, ScpiErrorOf(*failure));
    else resume(FrequencyText(word, clock), std::nullopt);
  });
}

void Start(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  call.Generator().settings.start = FrequencyOf(p, call.Generator().ConversionClock());
}
void StartQuery(Call& call) { NoParameters(call), call.Answer(DecimalText(call.Generator().settings.start)); }

void Stop(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  call.Generator().settings.stop = FrequencyOf(p, call.Generator().ConversionClock());
}
void StopQuery(Call& call) { NoParameters(call), call.Answer(DecimalText(call.Generator().settings.stop)); }

void Mode(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  if (MnemonicMatches(p, "CW") || MnemonicMatches(p, "FIXed")) call.Generator().sweepMode = false;
  else if (MnemonicMatches(p, "SWEep")) call.Generator().sweepMode = true;
  else Refuse(IllegalParameterValue, p);
}
void ModeQuery(Call& call) { NoParameters(call), call.Answer(call.Generator().sweepMode ? "SWE" : "CW"); }

void Points(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  call.Generator().settings.points = static_cast<std::size_t>(IntegerOf(p, 2, domain::MaxSweepPoints));
}
void PointsQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Generator().settings.points)); }

void Dwell(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  call.Generator().settings.dwell = DurationOf(p);
}
void DwellQuery(Call& call) { NoParameters(call), call.Answer(domain::SecondsText(call.Generator().settings.dwell)); }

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

void Count(Call& call) {
  const std::string& p = Only(call);
  NoSweep(call);
  auto& count = call.Generator().settings.count;
  if (SpecialOf(p) == Special::Infinity) count.reset();
  else count = static_cast<std::uint64_t>(IntegerOf(p, 1, static_cast<long long>(domain::MaxSweepPasses)));
}
void CountQuery(Call& call) {
  NoParameters(call);
  const auto& count = call.Generator().settings.count;
  call.Answer(count ? std::to_string(*count) : Infinity);
}

// --- the trigger system and SYSTem

void Initiate(Call& call) {
  NoParameters(call);
  Instrument& g = call.Generator();
  if (!g.sweepMode) Refuse(SettingsConflict, "FREQuency:MODE is CW: set it to SWEep");
  NoSweep(call);
  g.StartSweep(Resumes(call), call.StatusLater());
}

void Abort(Call& call) {
  NoParameters(call);
  call.Generator().AbortSweep();
}

void ErrorNextQuery(Call& call) { NoParameters(call), call.Answer(call.Status().errors.Pop()); }
void ErrorCountQuery(Call& call) { NoParameters(call), call.Answer(std::to_string(call.Status().errors.Count())); }
void VersionQuery(Call& call) { NoParameters(call), call.Answer(ScpiVersion); }

constexpr CommandRow Table[] = {
    {"*IDN", nullptr, IdnQuery, "", "identity: maker, model, serial (0 without one), version"},
    {"*RST", Rst, nullptr, "", "ends a sweep and resets its settings; the output stays as it is"},
    {"*CLS", Cls, nullptr, "", "clears the error queue and the event status register"},
    {"*OPC", Opc, OpcQuery, "", "operation complete: 1 once no sweep runs (the query waits for it)"},
    {"*WAI", Wai, nullptr, "", "waits until no sweep runs before the next command"},
    {"*ESR", nullptr, EsrQuery, "", "the standard event status register, read and cleared"},
    {"*ESE", Ese, EseQuery, "<0-255>", "the event status enable mask"},
    {"*STB", nullptr, StbQuery, "", "the status byte"},
    {"*SRE", Sre, SreQuery, "<0-255>", "the service request enable mask"},
    {"*TST", nullptr, TstQuery, "", "self-test: 0 well, 1 generator missing, 2 not an Ondix-1, 3 failed"},
    {"*SAV", Sav, nullptr, "0", "stores the output's word in the generator's registers"},
    {"*RCL", Rcl, nullptr, "0", "sets the output to the stored word"},
    {"[SOURce] FREQuency [CW|FIXed]", Frequency, FrequencyQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "the output frequency, converted exactly; DEFault is the stored frequency"},
    {"[SOURce] FREQuency STARt", Start, StartQuery, "<frequency>|MINimum|MAXimum", "the sweep's first frequency"},
    {"[SOURce] FREQuency STOP", Stop, StopQuery, "<frequency>|MINimum|MAXimum", "the sweep's last frequency"},
    {"[SOURce] FREQuency MODE", Mode, ModeQuery, "CW|FIXed|SWEep", "a fixed frequency, or a sweep on INITiate"},
    {"[SOURce] SWEep POINts", Points, PointsQuery, "<2-1000000>", "the sweep's points, both ends included"},
    {"[SOURce] SWEep DWELl", Dwell, DwellQuery, "<time>|MINimum|MAXimum", "the time at each point, 0 to 3600 s"},
    {"[SOURce] SWEep SPACing", Spacing, SpacingQuery, "LINear|LOGarithmic", "equal steps or equal ratios"},
    {"[SOURce] SWEep COUNt", Count, CountQuery, "<1-1000000000>|INFinity", "passes of the sweep"},
    {"INITiate [IMMediate]", Initiate, nullptr, "", "starts the sweep (FREQuency:MODE SWEep)"},
    {"ABORt", Abort, nullptr, "", "ends the sweep; the output goes back to the stored frequency"},
    {"SYSTem ERRor [NEXT]", nullptr, ErrorNextQuery, "", "the oldest error of this session, taken from its queue"},
    {"SYSTem ERRor COUNt", nullptr, ErrorCountQuery, "", "the errors in this session's queue"},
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
