/*
 * Links the window's texts to the generator link. Create keeps the start-up Reading. Press sends
 * through that Reading and may replace its diagnosis. StatusTip turns the diagnosis into a Russian
 * tooltip. Create must come first: a default Reading has answered false, so ApplyFrequency sends
 * nothing.
 */
#include "app/form/form_logic.h"

#include "protocol/diagnosis.h"

namespace ondix {

std::string WindowCaption() { return std::string(ApplicationTitle) + " (" + MakerAddress + ")"; }

void FormLogic::Create(std::string& statusText, std::string& frequencyText) {
  reading_ = ReadDeviceState(link_, statusText, frequencyText);
}

void FormLogic::Press(const std::string& frequencyText, std::string& statusText) {
  ApplyFrequency(link_, reading_, frequencyText, statusText);
  // A press that failed on the way tells why; one that went through keeps the reason it had.
  if (const Diagnosis failed = link_.LastDiagnosis(); reading_.answered && failed.cause != LinkCause::None)
    reading_.diagnosis = failed;
}

std::string FormLogic::StatusTip() const {
  const Diagnosis& diagnosis = reading_.diagnosis;
  // An empty tip makes both windows drop the tooltip, so the clock text never shows one.
  if (diagnosis.cause == LinkCause::None) return {};
  const Explanation explanation = Explain(diagnosis, Language::Russian);
  // Reason and remedy each end in a full stop, and the failed call follows on its own line in
  // brackets.
  std::string tip = explanation.reason + ".";
  if (!explanation.remedy.empty()) tip += " " + explanation.remedy + ".";
  if (const std::string call = FailedCall(diagnosis); !call.empty()) tip += "\n(" + call + ")";
  return tip;
}

}  // namespace ondix
