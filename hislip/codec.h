// HiSLIP's messages as bytes (IVI-6.1): a 16-byte header, "HS", type, control code, a 32-bit
// parameter and a 64-bit payload length, all big-endian, then the payload. A pure reader and
// writer: no socket, no session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::hislip {

enum Type : std::uint8_t {
  Initialize = 0,
  InitializeResponse = 1,
  FatalError = 2,
  Error = 3,
  AsyncLock = 4,
  AsyncLockResponse = 5,
  Data = 6,
  DataEnd = 7,
  DeviceClearComplete = 8,
  DeviceClearAcknowledge = 9,
  AsyncRemoteLocalControl = 10,
  AsyncRemoteLocalResponse = 11,
  Trigger = 12,
  Interrupted = 13,
  AsyncInterrupted = 14,
  AsyncMaximumMessageSize = 15,
  AsyncMaximumMessageSizeResponse = 16,
  AsyncInitialize = 17,
  AsyncInitializeResponse = 18,
  AsyncDeviceClear = 19,
  AsyncServiceRequest = 20,
  AsyncStatusQuery = 21,
  AsyncStatusResponse = 22,
  AsyncDeviceClearAcknowledge = 23,
  AsyncLockInfo = 24,
  AsyncLockInfoResponse = 25,
  GetDescriptors = 26,
  GetDescriptorsResponse = 27,
  StartTLS = 28,
  AsyncStartTLS = 29,
  AsyncStartTLSResponse = 30,
};

// FatalError's codes, and Error's.
enum Fatal : std::uint8_t { PoorlyFormedHeader = 1, NoBothChannels = 2, InvalidInitialization = 3, TooManyClients = 4 };
enum NonFatal : std::uint8_t {
  UnidentifiedError = 0,
  UnrecognizedType = 1,
  UnrecognizedControl = 2,
  MessageTooLarge = 4
};

inline constexpr std::size_t HeaderSize = 16;
// The largest payload of a Data message this server takes, as AsyncMaximumMessageSize tells (the
// SCPI session refuses a longer program message anyway), and of any other.
inline constexpr std::uint64_t MaxDataPayload = 64 * 1024, MaxOtherPayload = 1024;

struct Header {
  std::uint8_t type = 0, control = 0;
  std::uint32_t parameter = 0;
  std::uint64_t length = 0;
};

std::string Encode(std::uint8_t type, std::uint8_t control, std::uint32_t parameter, std::string_view payload = {});
std::string Encode64(std::uint64_t value);  // an 8-byte payload
std::uint64_t BigEndian(std::string_view bytes);

// Whole messages out of the bytes of one channel, as they come. A Data or DataEnd message longer
// than `maxData` is dropped as it comes and said (Oversized), and the channel goes on; any other
// longer than `maxOther` (TooLong), or a header without its prologue (NoPrologue), ends it.
class MessageReader {
 public:
  MessageReader(std::uint64_t maxData, std::uint64_t maxOther) : maxData_(maxData), maxOther_(maxOther) {}

  struct Message {
    enum class Kind { Whole, Oversized, TooLong, NoPrologue } kind = Kind::Whole;
    Header header;
    std::string payload;  // a whole message's
  };
  void Feed(std::string_view bytes);
  // The next message read whole, or the header of one refused; none until more bytes come.
  // After TooLong or NoPrologue, nothing more.
  std::optional<Message> Next();
  // Bytes held: not yet a whole message.
  std::size_t Held() const { return in_.size(); }
  void Clear() { in_.clear(); }

 private:
  std::uint64_t maxData_, maxOther_;
  std::string in_;
  std::uint64_t skipping_ = 0;  // the rest of an oversized payload, dropped as it comes
  bool broken_ = false;
};

}  // namespace ondix::hislip
