// Commands and registers of the Ondix-1, and the builders of its command packets.
#pragma once

#include <array>
#include <cstdint>

namespace ondix {

// Byte 0 of every packet.
enum Command : std::uint8_t {
  CmdSetWord = 0x01,   // 01 B0 B1 B2 B3: new tuning word, least significant byte first
  CmdReadReg = 0x02,   // 02 r: the answer's byte 0 is register r
  CmdWriteReg = 0x03,  // 03 r v: stores v in register r (kept across power cycles)
};

enum Register : std::uint8_t {
  RegModel = 0xC1,  // model code, read only
  RegWord0 = 0x51,  // stored tuning word, bits 0 to 7
  RegWord1 = 0x61,
  RegWord2 = 0x71,
  RegWord3 = 0x81,  // bits 24 to 31
};

// Register order of the stored word, least significant byte first.
inline constexpr std::array<Register, 4> WordRegisters = {RegWord0, RegWord1, RegWord2, RegWord3};

// The byte the generator answers for RegModel; its value is the clock in MHz (model_table.h).
using ModelCode = std::uint8_t;

// Both the send and the answer buffer of an exchange hold one full-speed USB packet.
inline constexpr std::uint32_t PacketBufferSize = 64;
using PacketBuffer = std::array<std::uint8_t, PacketBufferSize>;

// Each builder fills the start of `buffer` and returns the length to send.
std::uint32_t BuildSetWordPacket(PacketBuffer& buffer, const std::array<std::uint8_t, 4>& wordBytes);
std::uint32_t BuildReadRegPacket(PacketBuffer& buffer, std::uint8_t reg);
std::uint32_t BuildWriteRegPacket(PacketBuffer& buffer, std::uint8_t reg, std::uint8_t value);

}  // namespace ondix
