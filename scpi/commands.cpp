/*
 * Holds the instrument's command table and finds the row for a parsed unit. Each row's pattern is
 * split once by ParsePattern into levels of alternative forms, some of them optional. FindCommand
 * tries the rows in table order: common units by exact text, the others level by level through the
 * backtracking Match. ArityOf reads a row's parameter syntax, the same text the reference shows,
 * to bound how many parameters a form takes, and Refuse is how a handler stops with an SCPI error.
 */
#include "scpi/commands.h"

#include <vector>

#include "scpi/handlers.h"

namespace ondix::scpi {

// Throws instead of returning, so none of a handler's later steps run after a refusal.
void Refuse(int code, std::string info) { throw ScpiError{code, std::move(info)}; }

Arity ArityOf(std::string_view syntax) {
  // An empty syntax, as for *IDN or ABORt, allows no parameters at all.
  if (syntax.empty()) return {0, 0};
  // Checked before the brackets, and it looks for "{," exactly. So "<frequency>{,<frequency>}"
  // gives 1 up to the largest size_t, while "<{points}>|MINimum|MAXimum|DEFault", whose braces
  // hold only a limit's name, still takes one.
  if (syntax.find("{,") != std::string_view::npos) return {1, static_cast<std::size_t>(-1)};
  // Only a syntax wrapped whole in brackets, such as a query's "[MINimum|MAXimum]", makes the one
  // parameter optional.
  if (syntax.front() == '[' && syntax.back() == ']') return {0, 1};
  // Everything else takes exactly one parameter: "<0-255>", "ON|OFF|1|0", or *SAV's "0".
  return {1, 1};
}

namespace {

using namespace handlers;
using R = Registers;
using G = StatusGroup;

// FindCommand returns the first row that matches, so a row's place decides between rows whose
// patterns accept the same path. The parameters column also feeds ArityOf, so editing that text
// changes what the session accepts: adding "{," turns a form into a list, and wrapping the whole
// syntax in brackets makes its parameter optional.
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
     "the output frequency, converted exactly; DEFault is the stored one; UP and DOWN step by FREQuency:STEP",
     "[MINimum|MAXimum]"},
    {"[SOURce] FREQuency STEP [INCRement]", Increment, IncrementQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "the step of FREQuency UP and DOWN (default 1000 Hz)", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency STARt", Start, StartQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "the sweep's first frequency", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency STOP", Stop, StopQuery, "<frequency>|MINimum|MAXimum|DEFault", "the sweep's last frequency",
     "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency CENTer", Center, CenterQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "the sweep's center; STARt and STOP follow, the span held", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency SPAN", Span, SpanQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "STOP less STARt; both follow, the center held", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] FREQuency MODE", ChoiceSetting<Modes, &Instrument::Settings::mode>,
     ChoiceQuery<Modes, &Instrument::Settings::mode>, "CW|FIXed|SWEep|LIST",
     "a fixed frequency, or a sweep or the list on INITiate"},
    {"[SOURce] SWEep POINts", Points, PointsQuery, "<{points}>|MINimum|MAXimum|DEFault",
     "the sweep's points, both ends included", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep STEP", SweepStep, SweepStepQuery, "<frequency>|MINimum|MAXimum|DEFault",
     "linear steps of this size from STARt towards STOP; the points follow (DEFault: points again)",
     "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep DWELl", DurationSetting<&Instrument::Settings::sweep, &SweepSettings::dwell>,
     DurationQuery<&Instrument::Settings::sweep, &SweepSettings::dwell>, "<time>|MINimum|MAXimum|DEFault",
     "the time at each point, 0 to {dwell} s", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep TIME", Time, TimeQuery, "<time>|MINimum|MAXimum|DEFault",
     "the time of one pass, the dwell times the points; the dwell follows", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] SWEep SPACing", ChoiceSetting<Spacings, &Instrument::Settings::sweep, &SweepSettings::logarithmic>,
     ChoiceQuery<Spacings, &Instrument::Settings::sweep, &SweepSettings::logarithmic>, "LINear|LOGarithmic",
     "equal steps or equal ratios"},
    {"[SOURce] SWEep DIRection", ChoiceSetting<Directions, &Instrument::Settings::sweep, &SweepSettings::down>,
     ChoiceQuery<Directions, &Instrument::Settings::sweep, &SweepSettings::down>, "UP|DOWN",
     "from STARt to STOP, or back"},
    {"[SOURce] SWEep COUNt", Count, CountQuery, "<1-{passes}>|INFinity|MINimum|MAXimum|DEFault", "passes of the sweep",
     "[MINimum|MAXimum|DEFault]"},
    {"OUTPut [STATe]", Output, OutputQuery, "ON|OFF|1|0",
     "OFF sets the tuning word 0: no oscillation, the output held at one level (the generator has no output "
     "switch); ON sets the present frequency again. A frequency set while OFF becomes the present one, sent at ON; "
     "*RST turns the output ON"},
    {"[SOURce] ROSCillator [INTernal] CORRection", Correction, CorrectionQuery, "<ppm>[PPM]|MINimum|MAXimum|DEFault",
     "the clock's correction: how many ppm faster than nominal this generator's clock runs (negative: slower), "
     "{correction} in steps of 10^-{correctiondecimals} ppm (a finer value is rounded), DEFault 0. Every word and "
     "frequency of the instrument is "
     "then converted with the step HzPerStep x (1 + ppm/10^6), exactly. It sends nothing: the output keeps its word, "
     "and FREQuency? answers what that word gives now. It holds until the server stops (*RST keeps it), and is not in "
     "*LRN?; ondix1ctl calibrate keeps a correction in the calibration file, from which the server takes it",
     "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] LIST FREQuency", ListFrequency, ListFrequencyQuery, "<frequency>{,<frequency>}",
     "the list's frequencies, at most {list} a list; each is checked when given, and a list with one bad point is "
     "refused whole with its number (-222); the query answers them as given"},
    {"[SOURce] LIST FREQuency APPend", ListFrequencyAppend, nullptr, "<frequency>{,<frequency>}",
     "more frequencies at the list's end, for a list longer than one message"},
    {"[SOURce] LIST FREQuency POINts", nullptr, ListFrequencyPointsQuery, "", "the list's frequencies, counted"},
    {"[SOURce] LIST DWELl", ListDwell, ListDwellQuery, "<time>{,<time>}",
     "the time at each point of the list: one for every point, or one a point (default 0.1 s)"},
    {"[SOURce] LIST DWELl APPend", ListDwellAppend, nullptr, "<time>{,<time>}", "more dwells at the end"},
    {"[SOURce] LIST DWELl POINts", nullptr, ListDwellPointsQuery, "", "the dwells given, counted"},
    {"[SOURce] LIST COUNt", ListCount, ListCountQuery, "<1-{passes}>|INFinity|MINimum|MAXimum|DEFault",
     "passes of the list", "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] LIST DIRection", ChoiceSetting<Directions, &Instrument::Settings::list, &ListSettings::down>,
     ChoiceQuery<Directions, &Instrument::Settings::list, &ListSettings::down>, "UP|DOWN",
     "from the first point to the last, or back"},
    {"INITiate [IMMediate]", Initiate, nullptr, "", "starts the sweep (FREQuency:MODE SWEep), or arms it for *TRG"},
    {"INITiate CONTinuous", Continuous, ContinuousQuery, "ON|OFF|1|0",
     "ON: a sweep that repeats until ABORt; OFF: it ends with its pass"},
    {"ABORt", Abort, nullptr, "",
     "ends or disarms the sweep, INITiate:CONTinuous too; the output goes back to the stored frequency before the next "
     "command runs"},
    {"TRIGger [SEQuence] [IMMediate]", Trg, nullptr, "", "as *TRG"},
    {"TRIGger [SEQuence] TIMer", TriggerTimer, TriggerTimerQuery, "<time>|MINimum|MAXimum|DEFault",
     "the period of TRIGger:SOURce TIMer: each pass of the sweep or the list starts on it, from absolute deadlines "
     "(default 1 s); a pass longer than the period starts the next as it ends",
     "[MINimum|MAXimum|DEFault]"},
    {"[SOURce] LIST TRIGger SOURce",
     ChoiceSetting<PointTriggers, &Instrument::Settings::sweep, &SweepSettings::pointTrigger>,
     ChoiceQuery<PointTriggers, &Instrument::Settings::sweep, &SweepSettings::pointTrigger>, "IMMediate|BUS",
     "the point trigger, as Keysight's signal generators name it: IMMediate steps each point after its dwell; BUS "
     "holds each point of a sweep or the list until the next *TRG, TRIGger, VXI-11 device_trigger or HiSLIP "
     "Trigger (the trigger after the last point ends the pass)"},
    {"TRIGger [SEQuence] SOURce", ChoiceSetting<TriggerSources, &Instrument::Settings::sweep, &SweepSettings::trigger>,
     ChoiceQuery<TriggerSources, &Instrument::Settings::sweep, &SweepSettings::trigger>, "IMMediate|BUS|TIMer",
     "IMMediate: INITiate starts the sweep or the list; BUS: it waits for *TRG; TIMer: each pass starts on "
     "TRIGger:TIMer's period"},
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
    {"STATus QUEStionable CONDition", nullptr, ConditionQuery<&R::questionable>, "",
     "the questionable condition as it is"},
    {"STATus QUEStionable ENABle", Mask<&R::questionable, &G::enable>, MaskQuery<&R::questionable, &G::enable>,
     "<0-32767>", "the questionable events summarised in bit 3 of the status byte"},
    {"STATus QUEStionable PTRansition", Mask<&R::questionable, &G::positive>, MaskQuery<&R::questionable, &G::positive>,
     "<0-32767>", "the conditions whose rise is an event"},
    {"STATus QUEStionable NTRansition", Mask<&R::questionable, &G::negative>, MaskQuery<&R::questionable, &G::negative>,
     "<0-32767>", "the conditions whose fall is an event"},
    {"STATus PRESet", Preset, nullptr, "", "enables no event, and lets every rise through the filters and no fall"},
    {"SYSTem ERRor [NEXT]", nullptr, ErrorNextQuery, "", "the oldest error of this session, taken from its queue"},
    {"SYSTem ERRor ALL", nullptr, ErrorAllQuery, "", "every error of this session's queue, taken from it"},
    {"SYSTem ERRor COUNt", nullptr, ErrorCountQuery, "", "the errors in this session's queue"},
    {"SYSTem ERRor CODE [NEXT]", nullptr, ErrorCodeQuery, "", "the number of the oldest error, taken from the queue"},
    {"SYSTem ERRor CODE ALL", nullptr, ErrorCodeAllQuery, "", "the numbers of every error, taken from the queue"},
    {"SYSTem VERSion", nullptr, VersionQuery, "", "the SCPI version: 1999.0"},
};

}  // namespace

// Splits on single spaces into levels, strips a level's brackets to mark it optional, and splits
// what is left on '|'. "[SOURce] FREQuency [CW|FIXed]" gives three levels: SOURce optional,
// FREQuency required, and CW or FIXed optional. "*IDN" gives one required level with that one
// form, and an empty pattern gives no levels.
std::vector<PatternLevel> ParsePattern(const char* pattern) {
  std::vector<PatternLevel> elements;
  const std::string text = pattern;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(at, end - at);
    PatternLevel element{{}, token.front() == '['};
    // Drops the first and last characters, so an optional level must end with ']' and hold no
    // space inside its brackets.
    if (element.optional) token = token.substr(1, token.size() - 2);
    for (std::size_t from = 0;;) {
      const std::size_t bar = token.find('|', from);
      // On the last form bar is npos, and npos minus from makes substr take the rest of the token.
      element.forms.push_back(token.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    elements.push_back(element);
    // Steps past the space. After the last level end equals the size, so at passes it and the loop
    // ends.
    at = end + 1;
  }
  return elements;
}

namespace {

// Backtracking match of the path from element p against the levels from e. An optional level is
// first tried as left out, and only if that fails is it made to consume the next path element.
bool Match(const std::vector<std::string>& path, std::size_t p, const std::vector<PatternLevel>& elements,
           std::size_t e) {
  // All levels are used, so this is a match only if the path is used up too; leftover path
  // elements fail.
  if (e == elements.size()) return p == path.size();
  // Trying the skip first still backtracks. For path SOUR:FREQ against "[SOURce] FREQuency",
  // skipping SOURce fails at FREQuency versus SOUR, and the loop below then consumes SOUR with
  // SOURce.
  if (elements[e].optional && Match(path, p, elements, e + 1)) return true;
  // A required level, or an optional one whose skip failed, needs a path element left to match.
  if (p == path.size()) return false;
  // Each alternative is tried in turn; a form that matches here still fails if the rest of the
  // path does not match the remaining levels.
  for (const std::string& form : elements[e].forms)
    if (MnemonicMatches(path[p], form) && Match(path, p + 1, elements, e + 1)) return true;
  return false;
}

}  // namespace

// A view over the static table, which stays valid for the whole run of the program.
std::span<const CommandRow> CommandTable() { return Table; }

// Returns the first row, in table order, that matches the unit, or nullptr when no row does.
const CommandRow* FindCommand(const Unit& unit) {
  // Parsed once, on the first call, into vectors indexed like Table. As a function-local static it
  // is initialised only once, even with concurrent first calls.
  static const auto elements = [] {
    std::vector<std::vector<PatternLevel>> all;
    for (const CommandRow& row : Table) all.push_back(ParsePattern(row.pattern));
    return all;
  }();
  for (std::size_t i = 0; i < std::size(Table); ++i) {
    const bool common = Table[i].pattern[0] == '*';
    // Common units are tried only against '*' rows, and the others only against level patterns.
    if (unit.common != common) continue;
    // A common unit's first path element must equal the whole pattern, star included, by plain
    // string equality rather than MnemonicMatches.
    if (common ? unit.path[0] == Table[i].pattern : Match(unit.path, 0, elements[i], 0)) return &Table[i];
  }
  return nullptr;
}

}  // namespace ondix::scpi
