#include "app/form/window_sequences.h"

#include "app/form/integer_from_text.h"
#include "device/sequences.h"
#include "domain/frequency.h"

namespace ondix {

Reading ReadDeviceState(Link& link, std::string& statusText, std::string& frequencyText) {
  Reading reading;
  link.OpenUsbLink();
  device::Sequences generator(link);

  const auto model = generator.ReadModel(reading.diagnosis);
  reading.answered = model.has_value();
  if (!model) {
    statusText = NoLinkText;
    return reading;
  }
  if (!IsKnownModel(*model)) {
    reading.diagnosis = {LinkCause::UnknownModel, {}, {}, *model};
    statusText = NoLinkText;
    return reading;
  }
  statusText = std::to_string(*model);
  SelectClock(*model);
  statusText += " MHz";

  // A byte left over from an exchange before would make up a frequency the generator does not
  // hold: without all four, the field keeps what it shows.
  const auto word = generator.ReadStoredWord(reading.diagnosis);
  if (!word) {
    statusText = NoLinkText;
    return reading;
  }
  frequencyText = HertzFromWord(*word);
  return reading;
}

void ApplyFrequency(Link& link, const Reading& reading, const std::string& frequencyText, std::string& statusText) {
  const std::int32_t hertz = IntegerFromText(frequencyText);
  // Outside the range the word would not fit 31 bits, and its register bytes would read back as
  // another frequency.
  const auto magnitude = hertz < 0 ? -static_cast<long long>(hertz) : static_cast<long long>(hertz);
  const domain::Frequency frequency =
      domain::FrequencyAt({hertz < 0, DecimalOf(magnitude)}, StepSizeOf(ClockIndex), frequencyText);
  if (!reading.answered) return;  // no clock known: a word would set the wrong frequency

  device::Sequences generator(link);
  Diagnosis why;
  // The word is stored only once the generator took it.
  if (!generator.SendWord(frequency.word, why) || !generator.WriteStoredWord(frequency.word, why))
    statusText = NoLinkText;
}

}  // namespace ondix
