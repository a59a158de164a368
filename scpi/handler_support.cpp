/*
 * Helpers the handlers share: refusing during a sweep, suspending a session until the generator or
 * an idle sweep resumes it, and frequency text.
 */
#include "scpi/handlers.h"

namespace ondix::scpi::handlers {

void NoSweep(CommandContext& call) {
  if (call.Generator().Busy()) throw SweepBusy();
}

Instrument::Done Resumes(CommandContext& call) {
  Resume resume = call.Suspend(Wait::Device);
  return [resume](const Error* failure) { resume(std::nullopt, failure); };
}

void UntilIdle(CommandContext& call, Wait wait) {
  if (!call.Generator().Busy()) return;
  Resume resume = call.Suspend(wait);
  // The session resumes with no error, whatever WhenIdle passes, because the wait only needs the
  // sweep to end.
  call.Generator().WhenIdle(call.StatusLater(), [resume](const Error*) { resume(std::nullopt, nullptr); });
}

std::string FrequencyText(TuningWord word, const StepSize& conversion) {
  return ExactOutputText(static_cast<std::uint32_t>(word), conversion);
}

}  // namespace ondix::scpi::handlers
