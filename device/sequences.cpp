/*
 * Builds each packet, exchanges it through the link with the timeout for its kind, and turns a
 * failed exchange into a Diagnosis instead of throwing. Every exchange runs the hook first and
 * asks for a fresh answer length. Reading the stored word asks the four word registers in order
 * and assembles the word only when all of them answered.
 */
#include "device/sequences.h"

#include <array>

namespace ondix::device {

ExchangeStatus Sequences::Exchange(PacketBuffer& send, std::uint32_t length, PacketBuffer& answer,
                                   std::uint32_t& answerLength, std::uint32_t timeoutMs) {
  if (before_) before_();
  // Every exchange asks for the generator's 4 answer bytes afresh, so one short answer does not
  // shrink the requests that follow it.
  answerLength = 4;
  return link_.ExchangePacket(send, length, answer, answerLength, timeoutMs, timeoutMs);
}

Diagnosis Sequences::Reason() const {
  Diagnosis why = link_.LastDiagnosis();
  if (why.cause == LinkCause::None) why.cause = LinkCause::NoAnswer;  // a link that cannot tell
  return why;
}

std::optional<std::uint8_t> Sequences::ReadRegister(std::uint8_t reg, Diagnosis& why) {
  PacketBuffer send{}, answer{};
  std::uint32_t answerLength = 0;
  const ExchangeStatus status =
      Exchange(send, BuildReadRegPacket(send, reg), answer, answerLength, timeouts_.readingMs);
  if (status == ExchangeFailed) {
    why = Reason();
    return std::nullopt;
  }
  // A zeroed buffer after an empty read is not a byte the generator gave.
  if (answerLength == 0) {
    why = {LinkCause::BadAnswer, "read", "empty answer", 0};
    return std::nullopt;
  }
  return answer[0];
}

std::optional<TuningWord> Sequences::ReadStoredWord(Diagnosis& why) {
  std::array<std::uint8_t, 4> bytes{};
  bool complete = true;
  for (std::size_t i = 0; i < WordRegisters.size(); ++i) {
    Diagnosis failed;
    const auto value = ReadRegister(WordRegisters[i], failed);
    // `why` keeps the first failure; later ones are dropped.
    if (!value && complete) why = failed;
    complete = complete && value.has_value();
    // A failed byte is filled with 0 only to keep the loop going; the word is discarded in that
    // case.
    bytes[i] = value.value_or(0);
  }
  if (!complete) return std::nullopt;
  return WordFromBytes(bytes[0], bytes[1], bytes[2], bytes[3]);
}

bool Sequences::SendWord(TuningWord word, Diagnosis& why) {
  PacketBuffer send{}, answer{};
  std::uint32_t answerLength = 0;
  // Any status other than ExchangeFailed counts as sent.
  if (Exchange(send, BuildSetWordPacket(send, WordBytes(word)), answer, answerLength, timeouts_.settingMs) !=
      ExchangeFailed)
    return true;
  why = Reason();
  return false;
}

bool Sequences::WriteStoredWord(TuningWord word, Diagnosis& why) {
  const auto bytes = WordBytes(word);
  for (std::size_t i = 0; i < WordRegisters.size(); ++i) {
    PacketBuffer send{}, answer{};
    std::uint32_t answerLength = 0;
    if (Exchange(send, BuildWriteRegPacket(send, WordRegisters[i], bytes[i]), answer, answerLength,
                 timeouts_.settingMs) == ExchangeFailed) {
      // Registers written before the failure keep their new bytes.
      why = Reason();
      return false;
    }
  }
  return true;
}

}  // namespace ondix::device
