// A session's status registers and error queue, as IEEE 488.2 has them.
#pragma once

#include <cstdint>

#include "scpi/errors.h"

namespace ondix::scpi {

struct Registers {
  ErrorQueue errors;
  std::uint8_t esr = 0x80;  // power on
  std::uint8_t ese = 0, sre = 0;
  bool opcArmed = false;  // *OPC: set the operation-complete bit when the sweep ends

  void Push(const ScpiError& error);
  std::uint8_t StatusByte() const;
};

}  // namespace ondix::scpi
