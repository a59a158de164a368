// A command's parameters as IEEE 488.2 and SCPI-99 have them: numbers with their suffixes, the
// words that stand for values (MINimum, MAXimum, DEFault, INFinity), and choices from a table,
// each read the one way that every handler shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "domain/quantity.h"
#include "protocol/exact_frequency.h"
#include "scpi/commands.h"
#include "scpi/parser.h"

namespace ondix::scpi {

inline constexpr const char* Infinity = "9.9E37";  // SCPI's infinity

extern const domain::UnitTable FrequencyUnits, TimeUnits, NumberUnits, PpmUnits;

// One word a parameter may be, and the value it stands for, as the scpi-parser library's
// SCPI_ParamChoice tables have it: the first row of a value is also how a query answers it.
template <typename T>
struct Choice {
  const char* mnemonic;  // long form, its short form in capitals: "SWEep"
  T value;
};

// The value `p` names, if any.
template <typename T, std::size_t N>
std::optional<T> Matched(const std::string& p, const Choice<T> (&choices)[N]) {
  for (const Choice<T>& c : choices)
    if (MnemonicMatches(p, c.mnemonic)) return c.value;
  return std::nullopt;
}
// The value `p` names; -224 for any other word.
template <typename T, std::size_t N>
T Chosen(const std::string& p, const Choice<T> (&choices)[N]) {
  if (const auto value = Matched(p, choices)) return *value;
  Refuse(IllegalParameterValue, p);
}
// "SWE" for SWEep: the short form a query answers with.
std::string ShortForm(std::string_view mnemonic);
template <typename T, std::size_t N>
std::string ChoiceText(T value, const Choice<T> (&choices)[N]) {
  for (const Choice<T>& c : choices)
    if (c.value == value) return ShortForm(c.mnemonic);
  return {};
}

enum class Special { None, Minimum, Maximum, Default, Infinity };
Special SpecialOf(const std::string& p);

// IEEE 488.2's kinds of program data, told apart by their first character: only decimal numeric
// data goes on to be read as a number (-224 for character data, -104 for strings and blocks).
void RequireDecimal(const std::string& p);
domain::Quantity QuantityOf(const std::string& p, const domain::UnitTable& units);

// The parameter of a form that takes one, or "" for one that may leave it out: how many there
// are was checked against the table's arity before the handler ran.
const std::string& Parameter(CommandContext& call);

// A frequency within the clock's range, MINimum and MAXimum its ends.
Decimal FrequencyOf(const std::string& p, const StepSize& conversion);
long long IntegerOf(const std::string& p, long long least, long long most);
// A duration up to the longest dwell, MINimum and MAXimum its ends.
std::chrono::nanoseconds DurationOf(const std::string& p);
bool BooleanOf(const std::string& p);

// A query of a setting may ask for its limits instead: MINimum, MAXimum, DEFault. True when it
// did, and was answered.
bool AnsweredLimit(CommandContext& call, const std::string& least, const std::string& most,
                   const std::string& standard);

}  // namespace ondix::scpi
