#include "scpi/registers.h"

namespace ondix::scpi {

void Registers::Push(const ScpiError& error) {
  errors.Push(error);
  esr |= EventBitOf(error.code);
}

std::uint8_t Registers::StatusByte() const {
  std::uint8_t stb = 0;
  if (errors.Count() > 0) stb |= 0x04;  // error available
  if ((esr & ese) != 0) stb |= 0x20;    // event summary
  if ((stb & sre) != 0) stb |= 0x40;    // master summary
  return stb;
}

}  // namespace ondix::scpi
