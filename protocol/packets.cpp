/*
 * Fills the start of a packet buffer with a command byte and its operands, and returns the byte
 * count to send; bytes after that are left untouched.
 */
#include "protocol/packets.h"

namespace ondix {

std::uint32_t BuildSetWordPacket(PacketBuffer& buffer, const std::array<std::uint8_t, 4>& wordBytes) {
  buffer[0] = CmdSetWord;
  for (std::size_t i = 0; i < wordBytes.size(); ++i) buffer[1 + i] = wordBytes[i];
  return 5;
}

std::uint32_t BuildReadRegPacket(PacketBuffer& buffer, std::uint8_t reg) {
  buffer[0] = CmdReadReg;
  buffer[1] = reg;
  return 2;
}

std::uint32_t BuildWriteRegPacket(PacketBuffer& buffer, std::uint8_t reg, std::uint8_t value) {
  buffer[0] = CmdWriteReg;
  buffer[1] = reg;
  buffer[2] = value;
  return 3;
}

}  // namespace ondix
