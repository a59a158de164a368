// The handlers of the command table, by job: IEEE 488.2's common commands with STATus and SYSTem
// (common_handlers.cpp), and SOURce with the trigger system (source_handlers.cpp); and what
// several of them share (handler_support.cpp).
#pragma once

#include <string>

#include "protocol/exact_frequency.h"
#include "scpi/commands.h"
#include "scpi/parameters.h"

namespace ondix::scpi::handlers {

// IEEE 488.2
void IdnQuery(Call& call);
void Rst(Call& call);
void Cls(Call& call);
void Opc(Call& call);
void OpcQuery(Call& call);
void Wai(Call& call);
void EsrQuery(Call& call);
void Ese(Call& call);
void EseQuery(Call& call);
void Sre(Call& call);
void SreQuery(Call& call);
void StbQuery(Call& call);
void OptQuery(Call& call);
void TstQuery(Call& call);
void Sav(Call& call);
void Rcl(Call& call);
void Trg(Call& call);
void LrnQuery(Call& call);

// STATus and SYSTem
void Preset(Call& call);
void ErrorNextQuery(Call& call);
void ErrorAllQuery(Call& call);
void ErrorCountQuery(Call& call);
void ErrorCodeQuery(Call& call);
void ErrorCodeAllQuery(Call& call);
void VersionQuery(Call& call);

// STATus: OPERation (bit 3 sweeping, bit 5 waiting for a trigger) and QUEStionable (bit 9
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

// SOURce and the trigger system
void Frequency(Call& call);
void FrequencyQuery(Call& call);
void Increment(Call& call);
void IncrementQuery(Call& call);
void Start(Call& call);
void StartQuery(Call& call);
void Stop(Call& call);
void StopQuery(Call& call);
void Center(Call& call);
void CenterQuery(Call& call);
void Span(Call& call);
void SpanQuery(Call& call);
void Mode(Call& call);
void ModeQuery(Call& call);
void Points(Call& call);
void PointsQuery(Call& call);
void SweepStep(Call& call);
void SweepStepQuery(Call& call);
void Dwell(Call& call);
void DwellQuery(Call& call);
void Time(Call& call);
void TimeQuery(Call& call);
void Spacing(Call& call);
void SpacingQuery(Call& call);
void Direction(Call& call);
void DirectionQuery(Call& call);
void Count(Call& call);
void CountQuery(Call& call);
void Initiate(Call& call);
void Continuous(Call& call);
void ContinuousQuery(Call& call);
void Abort(Call& call);
void TriggerSource(Call& call);
void TriggerSourceQuery(Call& call);

// The choices of the settings, which their queries and *LRN? answer with.
inline constexpr Choice<bool> Modes[] = {{"CW", false}, {"FIXed", false}, {"SWEep", true}};  // true: a sweep
inline constexpr Choice<bool> Spacings[] = {{"LINear", false}, {"LOGarithmic", true}};    // true: logarithmic
inline constexpr Choice<bool> Directions[] = {{"UP", false}, {"DOWN", true}};             // true: down
inline constexpr Choice<bool> TriggerSources[] = {{"IMMediate", false}, {"BUS", true}};   // true: the bus

// What several share.
// A setting of the sweep while one runs or waits: -221.
void NoSweep(Call& call);
// The session waits for the generator; the result, or its error, ends the wait.
Instrument::Done Resumes(Call& call);
// The session waits until no sweep runs: for *WAI, and after ABORt, whose sweep ends only once the
// output is back, so that what follows in the session (INIT) finds it ended.
void UntilIdle(Call& call, Wait wait);
// Every frequency is answered the same way: the exact decimal of its value.
std::string FrequencyText(TuningWord word, Clock clock);

}  // namespace ondix::scpi::handlers
