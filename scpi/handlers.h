// The handlers of the command table, by job: IEEE 488.2's common commands with STATus and SYSTem
// (common_handlers.cpp), and SOURce with the trigger system (source_handlers.cpp); and what
// several of them share (handler_support.cpp).
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include "protocol/exact_frequency.h"
#include "scpi/commands.h"
#include "scpi/parameters.h"

namespace ondix::scpi::handlers {

// IEEE 488.2
void IdnQuery(CommandContext& call);
void Rst(CommandContext& call);
void Cls(CommandContext& call);
void Opc(CommandContext& call);
void OpcQuery(CommandContext& call);
void Wai(CommandContext& call);
void EsrQuery(CommandContext& call);
void Ese(CommandContext& call);
void EseQuery(CommandContext& call);
void Sre(CommandContext& call);
void SreQuery(CommandContext& call);
void StbQuery(CommandContext& call);
void OptQuery(CommandContext& call);
void TstQuery(CommandContext& call);
void Sav(CommandContext& call);
void Rcl(CommandContext& call);
void Trg(CommandContext& call);
void LrnQuery(CommandContext& call);

// STATus and SYSTem
void Preset(CommandContext& call);
void ErrorNextQuery(CommandContext& call);
void ErrorAllQuery(CommandContext& call);
void ErrorCountQuery(CommandContext& call);
void ErrorCodeQuery(CommandContext& call);
void ErrorCodeAllQuery(CommandContext& call);
void VersionQuery(CommandContext& call);

// STATus: OPERation (bit 3 sweeping, bit 5 waiting for a trigger) and QUEStionable (bit 9
// generator missing), each with its condition, event, enable and transition filters

template <StatusGroup Registers::*group>
void EventQuery(CommandContext& call) {
  StatusGroup& g = call.Status().*group;
  call.Answer(std::to_string(g.event));
  g.event = 0;
}
template <StatusGroup Registers::*group>
void ConditionQuery(CommandContext& call) {
  call.Answer(std::to_string((call.Status().*group).condition));
}
template <StatusGroup Registers::*group, std::uint16_t StatusGroup::*field>
void Mask(CommandContext& call) {
  (call.Status().*group).*field = static_cast<std::uint16_t>(IntegerOf(Parameter(call), 0, 32767));
}
template <StatusGroup Registers::*group, std::uint16_t StatusGroup::*field>
void MaskQuery(CommandContext& call) {
  call.Answer(std::to_string((call.Status().*group).*field));
}

// SOURce and the trigger system
void Frequency(CommandContext& call);
void FrequencyQuery(CommandContext& call);
void Increment(CommandContext& call);
void IncrementQuery(CommandContext& call);
void Start(CommandContext& call);
void StartQuery(CommandContext& call);
void Stop(CommandContext& call);
void StopQuery(CommandContext& call);
void Center(CommandContext& call);
void CenterQuery(CommandContext& call);
void Span(CommandContext& call);
void SpanQuery(CommandContext& call);
void Points(CommandContext& call);
void PointsQuery(CommandContext& call);
void SweepStep(CommandContext& call);
void SweepStepQuery(CommandContext& call);
void Time(CommandContext& call);
void TimeQuery(CommandContext& call);
void Count(CommandContext& call);
void CountQuery(CommandContext& call);
void ListFrequency(CommandContext& call);
void ListFrequencyAppend(CommandContext& call);
void ListFrequencyQuery(CommandContext& call);
void ListFrequencyPointsQuery(CommandContext& call);
void ListDwell(CommandContext& call);
void ListDwellAppend(CommandContext& call);
void ListDwellQuery(CommandContext& call);
void ListDwellPointsQuery(CommandContext& call);
void ListCount(CommandContext& call);
void ListCountQuery(CommandContext& call);
void Output(CommandContext& call);
void OutputQuery(CommandContext& call);
void Correction(CommandContext& call);
void CorrectionQuery(CommandContext& call);
void Initiate(CommandContext& call);
void Continuous(CommandContext& call);
void ContinuousQuery(CommandContext& call);
void Abort(CommandContext& call);
void TriggerTimer(CommandContext& call);
void TriggerTimerQuery(CommandContext& call);

// The choices of the settings, which their queries and *LRN? answer with.
inline constexpr Choice<FrequencyMode> Modes[] = {{"CW", FrequencyMode::Fixed},
                                                  {"FIXed", FrequencyMode::Fixed},
                                                  {"SWEep", FrequencyMode::Sweep},
                                                  {"LIST", FrequencyMode::List}};
inline constexpr Choice<bool> Spacings[] = {{"LINear", false}, {"LOGarithmic", true}};  // true: logarithmic
inline constexpr Choice<bool> Directions[] = {{"UP", false}, {"DOWN", true}};           // true: down
inline constexpr Choice<TriggerSource> TriggerSources[] = {
    {"IMMediate", TriggerSource::Immediate}, {"BUS", TriggerSource::Bus}, {"TIMer", TriggerSource::Timer}};
inline constexpr Choice<bool> PointTriggers[] = {{"IMMediate", false}, {"BUS", true}};  // true: each point waits

// What several share.
// An action refused while a sweep runs or waits (-221), as Instrument::Change refuses a setting.
void NoSweep(CommandContext& call);

// The setting at the end of a path of members (&Instrument::Settings::sweep, &SweepSettings::down).
template <auto... Path, class Settings>
auto& FieldOf(Settings& settings) {
  return (settings.*....*Path);
}
// A setting that is one of `Choices`, kept in the field at `Path`: a whole command of one table
// row. Its set takes one choice and waits for no sweep; its query answers the choice's short form.
template <const auto& Choices, auto... Path>
void ChoiceSetting(CommandContext& call) {
  const std::string& p = Parameter(call);
  auto& field = FieldOf<Path...>(call.Generator().Change());
  field = Chosen(p, Choices);
}
template <const auto& Choices, auto... Path>
void ChoiceQuery(CommandContext& call) {
  call.Answer(ChoiceText(FieldOf<Path...>(call.Generator().Current()), Choices));
}

// The class a member belongs to, whose default-made value gives the member's default.
template <class Member>
struct OwnerOf;
template <class Owner, class T>
struct OwnerOf<T Owner::*> {
  using Type = Owner;
};
template <auto... Path>
auto DefaultOf() {
  constexpr auto last = std::get<sizeof...(Path) - 1>(std::tuple{Path...});
  return typename OwnerOf<std::remove_cv_t<decltype(last)>>::Type{}.*last;
}
// A setting that is a time, 0 to domain::MaxDwell, kept in the field at `Path`; DEFault is the
// field's own default. The query takes MINimum, MAXimum and DEFault too.
template <auto... Path>
void DurationSetting(CommandContext& call) {
  const std::string& p = Parameter(call);
  auto& field = FieldOf<Path...>(call.Generator().Change());
  field = SpecialOf(p) == Special::Default ? DefaultOf<Path...>() : DurationOf(p);
}
template <auto... Path>
void DurationQuery(CommandContext& call) {
  if (AnsweredLimit(call, "0", domain::SecondsText(domain::MaxDwell), domain::SecondsText(DefaultOf<Path...>())))
    return;
  call.Answer(domain::SecondsText(FieldOf<Path...>(call.Generator().Current())));
}
// The session waits for the generator; the result, or its error, ends the wait.
Instrument::Done Resumes(CommandContext& call);
// The session waits until no sweep runs: for *WAI, and after ABORt, whose sweep ends only once the
// output is back, so that what follows in the session (INIT) finds it ended.
void UntilIdle(CommandContext& call, Wait wait);
// A list's frequencies and dwells as its queries and *LRN? give them: "1000,2500.5".
std::string FrequenciesText(const std::vector<Decimal>& frequencies);
std::string DwellsText(const std::vector<std::chrono::nanoseconds>& dwells);
// Every frequency is answered the same way: the exact decimal of its value.
std::string FrequencyText(TuningWord word, const StepSize& conversion);

}  // namespace ondix::scpi::handlers
