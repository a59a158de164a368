/*
 * Queues errors, latching each one's event bit, and builds the IEEE 488.2 status byte from the
 * registers.
 */
#include "scpi/registers.h"

namespace ondix::scpi {

void Registers::Push(const ScpiError& error) {
  errors.Push(error);
  esr |= EventBitOf(error.code);
}

std::uint8_t Registers::StatusByte(bool messageAvailable) const {
  std::uint8_t stb = messageAvailable ? 0x10 : 0;
  if (questionable.Summary()) stb |= 0x08;
  if (errors.Count() > 0) stb |= 0x04;  // error available
  if ((esr & ese) != 0) stb |= 0x20;    // event summary
  if (operation.Summary()) stb |= 0x80;
  // Bit 6 of sre is ignored: the master summary rests only on the other enabled bits.
  if ((stb & sre & ~0x40) != 0) stb |= 0x40;  // master summary
  return stb;
}

}  // namespace ondix::scpi
