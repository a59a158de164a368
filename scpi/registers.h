// A session's status registers and error queue, as IEEE 488.2 and SCPI-99 have them.
#pragma once

#include <cstdint>

#include "scpi/errors.h"

namespace ondix::scpi {

// The bits of the instrument's conditions.
inline constexpr std::uint16_t OperationSweeping = 1 << 3;
inline constexpr std::uint16_t OperationWaitingForTrigger = 1 << 5;
inline constexpr std::uint16_t QuestionableGeneratorMissing = 1 << 9;

// A SCPI-99 status structure: the condition as it is, and the events that its transitions latch
// through the positive and negative transition filters.
struct StatusGroup {
  std::uint16_t condition = 0, event = 0, enable = 0;
  std::uint16_t positive = 0x7FFF, negative = 0;

  void Update(std::uint16_t now) {
    const auto rising = static_cast<std::uint16_t>(now & ~condition);
    const auto falling = static_cast<std::uint16_t>(condition & ~now);
    event |= static_cast<std::uint16_t>((rising & positive) | (falling & negative));
    condition = now;
  }
  void Preset() {
    enable = 0;
    positive = 0x7FFF;
    negative = 0;
  }
  bool Summary() const { return (event & enable) != 0; }
};

struct Registers {
  ErrorQueue errors;
  std::uint8_t esr = 0x80;  // power on
  std::uint8_t ese = 0, sre = 0;
  bool opcArmed = false;  // *OPC: set the operation-complete bit when the sweep ends
  StatusGroup operation, questionable;

  void Push(const ScpiError& error);
  // Bit 7 operation, bit 6 master summary, bit 5 event, bit 4 a response waits to be read (as the
  // transport knows it), bit 3 questionable, bit 2 error queue.
  std::uint8_t StatusByte(bool messageAvailable = false) const;
};

}  // namespace ondix::scpi
