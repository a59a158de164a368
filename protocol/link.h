// The contract of the link to the generator: what the sequences need and what a USB link
// (or a test fake) provides.
#pragma once

#include <cstdint>

#include "protocol/packets.h"

namespace ondix {

enum ExchangeStatus : int {
  ExchangeFailed = 0,    // link not open, write or read failed, or more bytes than requested
  ExchangeComplete = 1,  // exactly the requested number of answer bytes
  ExchangeShort = 2,     // fewer answer bytes than requested
};

class Link {
 public:
  virtual ~Link() = default;

  // Called once before the first exchange; afterwards the link is open or closed for good.
  virtual void OpenUsbLink() = 0;

  // Writes `packetLength` bytes of `send`, then reads at most `answerLength` bytes into `answer`
  // and leaves the count read in `answerLength`. Never throws.
  virtual ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength,
                                        PacketBuffer& answer, std::uint32_t& answerLength,
                                        std::uint32_t writeTimeoutMs, std::uint32_t readTimeoutMs) = 0;

  // True when a generator was found at open but the system refused access to it.
  virtual bool AccessWasDenied() const { return false; }
};

}  // namespace ondix
