/*
 * Reads one parameter: SpecialOf first looks for MINimum, MAXimum, DEFault or INFinity. Any other
 * text goes through RequireDecimal, which refuses non-numeric kinds by their first character, and
 * then through domain::ParseQuantity with a unit table, after which the domain functions bound it.
 * Refuse never returns, as Chosen in the header relies on.
 */
#include "scpi/parameters.h"

#include <cctype>

#include "domain/frequency.h"
#include "domain/limits.h"

namespace ondix::scpi {

namespace {

// SCPI's suffixes: MHZ is mega for hertz, as SCPI-99 has it, and MAHZ says so outright.
constexpr domain::UnitSpelling FrequencySpellings[] = {
    {"", 0, true}, {"HZ", 0, false}, {"KHZ", 3, false}, {"MHZ", 6, false}, {"MAHZ", 6, false}, {"GHZ", 9, false},
};

constexpr domain::UnitSpelling TimeSpellings[] = {
    {"", 0, true}, {"S", 0, false}, {"MS", -3, false}, {"US", -6, false}, {"NS", -9, false},
};
constexpr domain::UnitSpelling NumberSpellings[] = {{"", 0, true}};
constexpr domain::UnitSpelling PpmSpellings[] = {{"", 0, true}, {"PPM", 0, false}};

constexpr Choice<Special> Specials[] = {{"MINimum", Special::Minimum},
                                        {"MAXimum", Special::Maximum},
                                        {"DEFault", Special::Default},
                                        {"INFinity", Special::Infinity}};

constexpr Choice<bool> Booleans[] = {{"ON", true}, {"OFF", false}};

}  // namespace

const domain::UnitTable FrequencyUnits{"frequency", FrequencySpellings};
const domain::UnitTable TimeUnits{"time", TimeSpellings};
const domain::UnitTable NumberUnits{"number", NumberSpellings};
const domain::UnitTable PpmUnits{"correction in ppm", PpmSpellings};

// Any other word, or a number, gives None, and callers then read it as a number.
Special SpecialOf(const std::string& p) { return Matched(p, Specials).value_or(Special::None); }

// Digits are kept too: "SWEep" gives "SWE", "MAXimum" gives "MAX".
std::string ShortForm(std::string_view mnemonic) {
  std::string form;
  for (char c : mnemonic)
    if (!std::islower(static_cast<unsigned char>(c))) form += c;
  return form;
}

void RequireDecimal(const std::string& p) {
  const unsigned char first = static_cast<unsigned char>(p[0]);
  if (std::isalpha(first)) Refuse(IllegalParameterValue, p);                    // character data
  if (first == '"' || first == '\'' || first == '#') Refuse(DataTypeError, p);  // string, non-decimal, block
}

domain::Quantity QuantityOf(const std::string& p, const domain::UnitTable& units) {
  RequireDecimal(p);
  return domain::ParseQuantity(p, units);
}

// A function-local static, so the reference stays valid after the call when the form was sent
// without a parameter.
const std::string& Parameter(CommandContext& call) {
  static const std::string none;
  const auto& params = call.Command().params;
  return params.empty() ? none : params[0];
}

Decimal FrequencyOf(const std::string& p, const StepSize& conversion) {
  const Special s = SpecialOf(p);
  // MINimum and MAXimum return the ends without reading a number; DEFault and INFinity reach
  // QuantityOf and are refused there as character data.
  if (s == Special::Minimum) return {};
  if (s == Special::Maximum) return domain::HighestFrequency(conversion);
  return domain::FrequencyAt(QuantityOf(p, FrequencyUnits), conversion, p).hertz;
}

long long IntegerOf(const std::string& p, long long least, long long most) {
  const Special s = SpecialOf(p);
  if (s == Special::Minimum) return least;
  if (s == Special::Maximum) return most;
  return domain::RoundedInteger(QuantityOf(p, NumberUnits), least, most, p);
}

std::chrono::nanoseconds DurationOf(const std::string& p) {
  const Special s = SpecialOf(p);
  // MINimum is a zero duration; domain::MaxDwell is both MAXimum and the bound passed for a number
  // read.
  if (s == Special::Minimum) return {};
  if (s == Special::Maximum) return domain::MaxDwell;
  return domain::DurationOf(QuantityOf(p, TimeUnits), domain::MaxDwell, p);
}

bool AnsweredLimit(CommandContext& call, const std::string& least, const std::string& most,
                   const std::string& standard) {
  // No parameter means a plain query of the setting, left to the caller; a parameter other than
  // the three words is refused with -224.
  if (call.Command().params.empty()) return false;
  const std::string& p = Parameter(call);
  switch (SpecialOf(p)) {
    case Special::Minimum: call.Answer(least); break;
    case Special::Maximum: call.Answer(most); break;
    case Special::Default: call.Answer(standard); break;
    default: Refuse(IllegalParameterValue, p);
  }
  return true;
}

bool BooleanOf(const std::string& p) {
  if (const auto value = Matched(p, Booleans)) return *value;
  // ON and OFF come first, then a number rounded into 0 to 1: "0.4" is false, while "1" and
  // MAXimum are true.
  return IntegerOf(p, 0, 1) == 1;
}

}  // namespace ondix::scpi
