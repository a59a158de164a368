// The contract of the link to the generator: what the sequences need and what a USB link
// (or a test fake) provides.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/packets.h"

namespace ondix {

enum ExchangeStatus : int {
  ExchangeFailed = 0,    // link not open, write or read failed, or more bytes than requested
  ExchangeComplete = 1,  // exactly the requested number of answer bytes
  ExchangeShort = 2,     // fewer answer bytes than requested
};

// Why there is no working link to a generator. The link knows the first seven; the reading of
// the generator adds the last two.
enum class LinkCause {
  None,
  NoLibrary,     // the USB library, or one of its entry points, is missing
  NoGenerator,   // nothing with the generator's id is attached
  AccessDenied,  // attached, but the system refuses to open it for this user
  Busy,          // attached, but another program holds its interface
  Unplugged,     // it was there and has gone
  NoAnswer,      // it did not answer within the time-out
  BadAnswer,     // it answered, but with nothing the program can use
  UnknownModel,  // it answered a model code that is none of the three
};

struct Diagnosis {
  LinkCause cause = LinkCause::None;
  std::string call;        // the library call that failed, when one did
  std::string error;       // the library's own name of its error
  std::uint8_t model = 0;  // the code answered, for UnknownModel

  bool operator==(const Diagnosis&) const = default;
};

class Link {
 public:
  virtual ~Link() = default;

  // Called once before the first exchange; afterwards the link is open or closed for good.
  virtual void OpenUsbLink() = 0;

  // Writes `packetLength` bytes of `send`, then reads at most `answerLength` bytes into `answer`
  // and leaves the count read in `answerLength`. Never throws.
  virtual ExchangeStatus ExchangePacket(const PacketBuffer& send, std::uint32_t packetLength, PacketBuffer& answer,
                                        std::uint32_t& answerLength, std::uint32_t writeTimeoutMs,
                                        std::uint32_t readTimeoutMs) = 0;

  // Why the link is closed, or why its last exchange failed; None while all is well.
  virtual Diagnosis LastDiagnosis() const { return {}; }
};

}  // namespace ondix
