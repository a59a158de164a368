#include "scpi/session.h"

#include <cctype>
#include <cmath>

#include "protocol/exact_frequency.h"

namespace ondix::scpi {

namespace {

enum class Command {
  Idn, Rst, Cls, Opc, Wai, Esr, Ese, Stb, Sre, Tst, Sav, Rcl,
  Frequency, Start, Stop, Mode, Points, Dwell, Spacing, Count, Initiate, Abort,
  ErrorNext, ErrorCount, Version,
};

struct Definition {
  Command command;
  const char* pattern;  // mnemonics by level; [X] optional, X|Y either
  bool settable, queryable;
};

const Definition Tree[] = {
    {Command::Idn, "*IDN", false, true},       {Command::Rst, "*RST", true, false},
    {Command::Cls, "*CLS", true, false},       {Command::Opc, "*OPC", true, true},
    {Command::Wai, "*WAI", true, false},       {Command::Esr, "*ESR", false, true},
    {Command::Ese, "*ESE", true, true},        {Command::Stb, "*STB", false, true},
    {Command::Sre, "*SRE", true, true},        {Command::Tst, "*TST", false, true},
    {Command::Sav, "*SAV", true, false},       {Command::Rcl, "*RCL", true, false},
    {Command::Frequency, "[SOURce] FREQuency [CW|FIXed]", true, true},
    {Command::Start, "[SOURce] FREQuency STARt", true, true},
    {Command::Stop, "[SOURce] FREQuency STOP", true, true},
    {Command::Mode, "[SOURce] FREQuency MODE", true, true},
    {Command::Points, "[SOURce] SWEep POINts", true, true},
    {Command::Dwell, "[SOURce] SWEep DWELl", true, true},
    {Command::Spacing, "[SOURce] SWEep SPACing", true, true},
    {Command::Count, "[SOURce] SWEep COUNt", true, true},
    {Command::Initiate, "INITiate [IMMediate]", true, false},
    {Command::Abort, "ABORt", true, false},
    {Command::ErrorNext, "SYSTem ERRor [NEXT]", false, true},
    {Command::ErrorCount, "SYSTem ERRor COUNt", false, true},
    {Command::Version, "SYSTem VERSion", false, true},
};

struct Element {
  std::vector<std::string> forms;
  bool optional;
};

std::vector<Element> Elements(const char* pattern) {
  std::vector<Element> elements;
  std::string text = pattern;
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

const Definition* Lookup(const Unit& unit) {
  static const auto elements = [] {
    std::vector<std::vector<Element>> all;
    for (const Definition& d : Tree) all.push_back(Elements(d.pattern));
    return all;
  }();
  for (std::size_t i = 0; i < std::size(Tree); ++i) {
    if (unit.common != (Tree[i].pattern[0] == '*')) continue;
    if (unit.common ? unit.path[0] == Tree[i].pattern : Match(unit.path, 0, elements[i], 0)) return &Tree[i];
  }
  return nullptr;
}

// A command that cannot be carried out as written.
struct Failure {
  Error error;
};

[[noreturn]] void Fail(int code, std::string info = {}) { throw Failure{{code, std::move(info)}}; }

enum class Special { None, Minimum, Maximum, Default, Infinity };

Special SpecialOf(const std::string& p) {
  if (MnemonicMatches(p, "MINimum")) return Special::Minimum;
  if (MnemonicMatches(p, "MAXimum")) return Special::Maximum;
  if (MnemonicMatches(p, "DEFault")) return Special::Default;
  if (MnemonicMatches(p, "INFinity")) return Special::Infinity;
  return Special::None;
}

struct Numeric {
  bool negative = false;
  Decimal value;
  std::string suffix;  // upper case
};

// <decimal numeric program data> with an optional suffix; none for character data.
std::optional<Numeric> NumericOf(const std::string& p) {
  std::size_t i = 0;
  Numeric n;
  if (i < p.size() && (p[i] == '+' || p[i] == '-')) n.negative = p[i++] == '-';
  const std::size_t begin = i;
  while (i < p.size() && (std::isdigit(static_cast<unsigned char>(p[i])) || p[i] == '.')) ++i;
  if (i == begin) return std::nullopt;
  // An exponent, but not the E of a suffix such as... none of ours starts with E.
  if (i < p.size() && (p[i] == 'e' || p[i] == 'E')) {
    std::size_t j = i + 1;
    while (j < p.size() && p[j] == ' ') ++j;
    if (j < p.size() && (p[j] == '+' || p[j] == '-')) ++j;
    if (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) {
      while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
      i = j;
    }
  }
  std::string number;
  for (std::size_t k = begin; k < i; ++k)
    if (p[k] != ' ') number += p[k];
  const auto value = ParseDecimal(number);
  if (!value) Fail(SyntaxError, "bad number " + p);
  n.value = *value;
  while (i < p.size() && p[i] == ' ') ++i;
  for (; i < p.size(); ++i) {
    if (!std::isalpha(static_cast<unsigned char>(p[i]))) Fail(SyntaxError, "bad suffix in " + p);
    n.suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
  }
  return n;
}

void Arguments(const Unit& unit, std::size_t least, std::size_t most) {
  if (unit.params.size() < least) Fail(MissingParameter);
  if (unit.params.size() > most) Fail(ParameterNotAllowed);
}

// A frequency parameter in hertz: a number with HZ, KHZ, MHZ (mega, as SCPI has it for hertz)
// or none, or MINimum / MAXimum.
Decimal FrequencyOf(const std::string& p, ondix::Clock clock) {
  const Decimal highest = DecimalOf(HighestHertz(clock));
  if (const Special s = SpecialOf(p); s == Special::Minimum || s == Special::Maximum)
    return s == Special::Minimum ? Decimal{} : highest;
  const auto n = NumericOf(p);
  if (!n) Fail(SpecialOf(p) == Special::None && !std::isalpha(static_cast<unsigned char>(p[0])) ? DataTypeError : IllegalParameterValue, p);
  int power = 0;
  if (n->suffix == "KHZ") power = 3;
  else if (n->suffix == "MHZ" || n->suffix == "MAHZ") power = 6;
  else if (n->suffix == "GHZ") power = 9;
  else if (!n->suffix.empty() && n->suffix != "HZ") Fail(InvalidSuffix, n->suffix);
  const Decimal hertz = Scaled(n->value, power);
  if ((n->negative && hertz.digits != "0") || Compare(hertz, highest) > 0)
    Fail(DataOutOfRange, "outside 0 to " + DecimalText(highest) + " Hz");
  return hertz;
}

long long IntegerOf(const std::string& p, long long least, long long most) {
  if (const Special s = SpecialOf(p); s == Special::Minimum || s == Special::Maximum) return s == Special::Minimum ? least : most;
  const auto n = NumericOf(p);
  if (!n) Fail(std::isalpha(static_cast<unsigned char>(p[0])) ? IllegalParameterValue : DataTypeError, p);
  if (!n->suffix.empty()) Fail(InvalidSuffix, n->suffix);
  // Rounded to the nearest integer, as IEEE 488.2 has devices do.
  const double value = std::round(std::stod(DecimalText(n->value))) * (n->negative ? -1 : 1);
  if (value < static_cast<double>(least) || value > static_cast<double>(most))
    Fail(DataOutOfRange, "outside " + std::to_string(least) + " to " + std::to_string(most));
  return static_cast<long long>(value);
}

std::chrono::nanoseconds DurationOf(const std::string& p) {
  if (const Special s = SpecialOf(p); s == Special::Minimum) return {};
  else if (s == Special::Maximum) return std::chrono::hours(1);
  const auto n = NumericOf(p);
  if (!n) Fail(std::isalpha(static_cast<unsigned char>(p[0])) ? IllegalParameterValue : DataTypeError, p);
  int power = 0;
  if (n->suffix == "MS") power = -3;
  else if (n->suffix == "US") power = -6;
  else if (n->suffix == "NS") power = -9;
  else if (!n->suffix.empty() && n->suffix != "S") Fail(InvalidSuffix, n->suffix);
  const double seconds = std::stod(DecimalText(Scaled(n->value, power)));
  if (n->negative || seconds > 3600) Fail(DataOutOfRange, "outside 0 to 3600 s");
  return std::chrono::nanoseconds(static_cast<long long>(std::llround(seconds * 1e9)));
}

std::string Seconds(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(d.count()) / 1e9);
  return text;
}

}  // namespace

Session::Session(Instrument& instrument, ServerLog& log, std::string name, std::string version, Send send)
    : instrument_(instrument), log_(log), name_(std::move(name)), version_(std::move(version)), send_(std::move(send)) {}

Session::~Session() { *alive_ = false; }

void Session::Push(int code, std::string info) {
  errors_.Push({code, std::move(info)});
  esr_ |= EventBitOf(code);
}

void Session::Overrun() { Push(InputBufferOverrun, "a message is longer than 4096 bytes"); }

void Session::Unterminated() { Push(QueryUnterminated, "a query was sent without its line end"); }

void Session::Message(std::string_view line) {
  if (waiting_ == Wait::OperationCommand) {
    // *WAI holds what comes after it; within bounds, so a client cannot grow the server.
    if (queued_.size() >= 16) return Push(InputBufferOverrun, "too many messages while waiting for *WAI");
    queued_.emplace_back(line);
    return;
  }
  if (waiting_ == Wait::OperationQuery) {
    // A new message before the answer to the last: that answer is dropped.
    Push(QueryInterrupted, "a new message came before *OPC? was answered");
    units_.clear();
    responses_.clear();
    waiting_ = Wait::None;
  }
  ++generation_;
  ::ondix::scpi::Message parsed = ParseMessage(line);
  units_.assign(parsed.units.begin(), parsed.units.end());
  responses_.clear();
  if (parsed.error) {
    // The units before the error are carried out; the error is reported with them.
    log_.Command(name_ + ": " + std::string(line) + " -> " + std::to_string(parsed.error->code));
    Push(parsed.error->code, parsed.error->info);
  }
  Run();
}

void Session::Run() {
  while (!units_.empty() && waiting_ == Wait::None) {
    const Unit unit = units_.front();
    units_.pop_front();
    try {
      Execute(unit);
      log_.Command(name_ + ": " + unit.header + (unit.params.empty() ? "" : " ") +
                   [&] { std::string p; for (const auto& s : unit.params) p += (p.empty() ? "" : ",") + s; return p; }());
    } catch (const Failure& f) {
      log_.Command(name_ + ": " + unit.header + " -> " + std::to_string(f.error.code));
      Push(f.error.code, f.error.info);
      if (f.error.code <= -100 && f.error.code > -200) units_.clear();  // a command error ends the message
    } catch (const InstrumentError& e) {
      log_.Command(name_ + ": " + unit.header + " -> " + std::to_string(e.error.code));
      Push(e.error.code, e.error.info);
    } catch (const cli::SweepError& e) {
      Push(SettingsConflict, e.what());
    }
  }
  if (waiting_ == Wait::None) Finish();
}

void Session::Finish() {
  if (!responses_.empty()) send_(std::exchange(responses_, {}) + "\n");
  while (waiting_ == Wait::None && !queued_.empty()) {
    const std::string next = queued_.front();
    queued_.pop_front();
    Message(next);
  }
}

void Session::Resume(unsigned generation) {
  if (generation != generation_ || waiting_ == Wait::None) return;
  if (waiting_ == Wait::OperationQuery) responses_ += (responses_.empty() ? "" : ";") + std::string("1");
  waiting_ = Wait::None;
  Run();
}

std::string Session::StatusByte() const {
  std::uint8_t stb = 0;
  if (errors_.Count() > 0) stb |= 0x04;  // error available
  if ((esr_ & ese_) != 0) stb |= 0x20;   // event summary
  if ((stb & sre_) != 0) stb |= 0x40;    // master summary
  return std::to_string(stb);
}

void Session::Execute(const Unit& unit) {
  const Definition* d = Lookup(unit);
  if (d == nullptr || (unit.query ? !d->queryable : !d->settable)) Fail(UndefinedHeader, unit.header);
  const auto answer = [this](const std::string& text) { responses_ += (responses_.empty() ? "" : ";") + text; };
  const ondix::Clock clock = instrument_.ConversionClock();
  const auto noSweep = [this] {
    if (instrument_.Sweeping()) Fail(SettingsConflict, "a sweep is running: ABORt it first");
  };
  const std::weak_ptr<bool> alive = alive_;
  const unsigned generation = generation_;
  const auto resumeLater = [this, alive, generation] {
    instrument_.WhenIdle([this, alive, generation] {
      if (!alive.expired()) Resume(generation);
    });
  };

  switch (d->command) {
    case Command::Idn:
      Arguments(unit, 0, 0);
      return answer(std::string(Maker) + "," + ModelName + "," + instrument_.Serial() + "," + version_);
    case Command::Rst:
      Arguments(unit, 0, 0);
      instrument_.AbortSweep();
      instrument_.settings = {};
      instrument_.sweepMode = false;
      opcArmed_ = false;
      return;
    case Command::Cls:
      Arguments(unit, 0, 0);
      errors_.Clear();
      esr_ = 0;
      opcArmed_ = false;
      return;
    case Command::Opc:
      Arguments(unit, 0, 0);
      if (unit.query) {
        if (!instrument_.Sweeping()) return answer("1");
        waiting_ = Wait::OperationQuery;
        return resumeLater();
      }
      opcArmed_ = true;
      instrument_.WhenIdle([this, alive] {
        if (alive.expired() || !opcArmed_) return;
        esr_ |= 0x01;
        opcArmed_ = false;
      });
      return;
    case Command::Wai:
      Arguments(unit, 0, 0);
      if (!instrument_.Sweeping()) return;
      waiting_ = Wait::OperationCommand;
      return resumeLater();
    case Command::Esr:
      Arguments(unit, 0, 0);
      answer(std::to_string(esr_));
      esr_ = 0;
      return;
    case Command::Ese:
    case Command::Sre: {
      std::uint8_t& mask = d->command == Command::Ese ? ese_ : sre_;
      if (unit.query) return Arguments(unit, 0, 0), answer(std::to_string(mask));
      Arguments(unit, 1, 1);
      mask = static_cast<std::uint8_t>(IntegerOf(unit.params[0], 0, 255));
      return;
    }
    case Command::Stb:
      Arguments(unit, 0, 0);
      return answer(StatusByte());
    case Command::Tst:
      Arguments(unit, 0, 0);
      return answer(instrument_.SelfTest() ? "0" : "1");
    case Command::Sav:
    case Command::Rcl:
      Arguments(unit, 1, 1);
      if (IntegerOf(unit.params[0], 0, 0) != 0) Fail(DataOutOfRange);
      noSweep();
      return d->command == Command::Sav ? instrument_.StoreWord() : instrument_.Recall();
    case Command::Frequency: {
      if (unit.query) {
        Arguments(unit, 0, 1);
        if (!unit.params.empty()) {
          const Special s = SpecialOf(unit.params[0]);
          if (s != Special::Minimum && s != Special::Maximum) Fail(IllegalParameterValue, unit.params[0]);
          return answer(s == Special::Minimum ? "0" : std::to_string(HighestHertz(clock)));
        }
        return answer(ExactHertz(static_cast<std::uint32_t>(instrument_.Word()), clock));
      }
      Arguments(unit, 1, 1);
      noSweep();
      if (SpecialOf(unit.params[0]) == Special::Default) return instrument_.Recall();
      return instrument_.SetWord(*WordFromDecimal(FrequencyOf(unit.params[0], clock), clock));
    }
    case Command::Start:
    case Command::Stop: {
      Decimal& value = d->command == Command::Start ? instrument_.settings.start : instrument_.settings.stop;
      if (unit.query) return Arguments(unit, 0, 0), answer(DecimalText(value));
      Arguments(unit, 1, 1);
      noSweep();
      value = FrequencyOf(unit.params[0], clock);
      return;
    }
    case Command::Mode:
      if (unit.query) return Arguments(unit, 0, 0), answer(instrument_.sweepMode ? "SWE" : "CW");
      Arguments(unit, 1, 1);
      noSweep();
      if (MnemonicMatches(unit.params[0], "CW") || MnemonicMatches(unit.params[0], "FIXed")) instrument_.sweepMode = false;
      else if (MnemonicMatches(unit.params[0], "SWEep")) instrument_.sweepMode = true;
      else Fail(IllegalParameterValue, unit.params[0]);
      return;
    case Command::Points:
      if (unit.query) return Arguments(unit, 0, 0), answer(std::to_string(instrument_.settings.points));
      Arguments(unit, 1, 1);
      noSweep();
      instrument_.settings.points = static_cast<std::size_t>(IntegerOf(unit.params[0], 2, cli::MaxSweepPoints));
      return;
    case Command::Dwell:
      if (unit.query) return Arguments(unit, 0, 0), answer(Seconds(instrument_.settings.dwell));
      Arguments(unit, 1, 1);
      noSweep();
      instrument_.settings.dwell = DurationOf(unit.params[0]);
      return;
    case Command::Spacing:
      if (unit.query) return Arguments(unit, 0, 0), answer(instrument_.settings.logarithmic ? "LOG" : "LIN");
      Arguments(unit, 1, 1);
      noSweep();
      if (MnemonicMatches(unit.params[0], "LINear")) instrument_.settings.logarithmic = false;
      else if (MnemonicMatches(unit.params[0], "LOGarithmic")) instrument_.settings.logarithmic = true;
      else Fail(IllegalParameterValue, unit.params[0]);
      return;
    case Command::Count:
      if (unit.query) {
        Arguments(unit, 0, 0);
        return answer(instrument_.settings.count ? std::to_string(*instrument_.settings.count) : "9.9E37");
      }
      Arguments(unit, 1, 1);
      noSweep();
      if (SpecialOf(unit.params[0]) == Special::Infinity) instrument_.settings.count.reset();
      else instrument_.settings.count = static_cast<std::size_t>(IntegerOf(unit.params[0], 1, 1000000000));
      return;
    case Command::Initiate:
      Arguments(unit, 0, 0);
      if (!instrument_.sweepMode) Fail(SettingsConflict, "FREQuency:MODE is CW: set it to SWEep");
      noSweep();
      return instrument_.StartSweep();
    case Command::Abort:
      Arguments(unit, 0, 0);
      return instrument_.AbortSweep();
    case Command::ErrorNext:
      Arguments(unit, 0, 0);
      return answer(errors_.Pop());
    case Command::ErrorCount:
      Arguments(unit, 0, 0);
      return answer(std::to_string(errors_.Count()));
    case Command::Version:
      Arguments(unit, 0, 0);
      return answer(ScpiVersion);
  }
}

}  // namespace ondix::scpi
