#include "app/sequences.h"

#include <array>

#include "app/errors.h"
#include "app/integer_from_text.h"
#include "protocol/tuning_word.h"

namespace ondix {

namespace {

// The buffers one run of a sequence owns. Every exchange asks for the generator's 4 answer
// bytes afresh, so one short answer does not shrink the requests that follow it.
struct Exchanger {
  Link& link;
  std::uint32_t timeoutMs;
  PacketBuffer send{};
  PacketBuffer answer{};
  std::uint32_t answerLength = 0;

  ExchangeStatus Run(std::uint32_t packetLength) {
    answerLength = 4;
    return link.ExchangePacket(send, packetLength, answer, answerLength, timeoutMs, timeoutMs);
  }
};

// Why an exchange gave nothing usable: the link's reason, or an answer with no bytes.
Diagnosis Unusable(const Link& link, ExchangeStatus status) {
  if (status != ExchangeFailed) return {LinkCause::BadAnswer, "read", "empty answer", 0};
  Diagnosis diagnosis = link.LastDiagnosis();
  if (diagnosis.cause == LinkCause::None) diagnosis.cause = LinkCause::NoAnswer;  // a link that cannot tell
  return diagnosis;
}

}  // namespace

Reading ReadDeviceState(Link& link, std::string& statusText, std::string& frequencyText) {
  Reading reading;
  Exchanger ex{link, ReadingTimeoutMs};
  link.OpenUsbLink();

  const ExchangeStatus modelStatus = ex.Run(BuildReadRegPacket(ex.send, RegModel));
  const ModelCode model = ex.answer[0];
  // A zeroed buffer after a failed or empty read is not a code the generator gave.
  reading.answered = modelStatus != ExchangeFailed && ex.answerLength > 0;
  if (!reading.answered) {
    reading.diagnosis = Unusable(link, modelStatus);
    statusText = NoLinkText;
    return reading;
  }
  if (!IsKnownModel(model)) {
    reading.diagnosis = {LinkCause::UnknownModel, {}, {}, model};
    statusText = NoLinkText;
    return reading;
  }
  statusText = std::to_string(model);
  SelectClock(model);
  statusText += " MHz";

  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < WordRegisters.size(); ++i) {
    const ExchangeStatus status = ex.Run(BuildReadRegPacket(ex.send, WordRegisters[i]));
    // A byte left over from the exchange before would make up a frequency the generator does
    // not hold.
    if ((status == ExchangeFailed || ex.answerLength == 0) && reading.diagnosis.cause == LinkCause::None)
      reading.diagnosis = Unusable(link, status);
    bytes[i] = ex.answer[0];
  }
  if (reading.diagnosis.cause != LinkCause::None) {
    statusText = NoLinkText;
    return reading;
  }
  frequencyText = HertzFromWord(WordFromBytes(bytes[0], bytes[1], bytes[2], bytes[3]));
  return reading;
}

void ApplyFrequency(Link& link, const Reading& reading, const std::string& frequencyText,
                    std::string& statusText) {
  const std::int32_t hertz = IntegerFromText(frequencyText);
  // Outside this range the word would not fit 31 bits, and its register bytes would read back
  // as another frequency.
  if (hertz < 0 || hertz > HighestHertz()) throw RangeError(frequencyText, HighestHertz());
  if (!reading.answered) return;  // no clock known: a word would set the wrong frequency
  const auto bytes = WordBytes(WordFromHertz(hertz));

  Exchanger ex{link, SettingTimeoutMs};
  // Stop at the first failure, so that a word the generator did not take is not stored.
  bool ok = ex.Run(BuildSetWordPacket(ex.send, bytes)) != ExchangeFailed;
  for (std::size_t i = 0; ok && i < WordRegisters.size(); ++i)
    ok = ex.Run(BuildWriteRegPacket(ex.send, WordRegisters[i], bytes[i])) != ExchangeFailed;
  if (!ok) statusText = NoLinkText;
}

}  // namespace ondix
