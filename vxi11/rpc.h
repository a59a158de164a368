// ONC RPC (RFC 5531) as VXI-11 and the portmapper speak it: XDR encoding (RFC 4506), the call
// and reply headers, and record marking on TCP. Pure code: no sockets, no event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::vxi11 {

using Bytes = std::vector<std::uint8_t>;

// Reads XDR items from a buffer; a read past its end or an item too large marks it failed, and
// every later read gives zero.
class XdrReader {
 public:
  explicit XdrReader(std::string_view data) : data_(data) {}
  std::uint32_t Uint();
  std::int32_t Int() { return static_cast<std::int32_t>(Uint()); }
  bool Bool() { return Uint() != 0; }
  // Variable-length opaque data or a string, at most `most` bytes.
  std::string Opaque(std::size_t most);
  bool Failed() const { return failed_; }
  bool AtEnd() const { return at_ == data_.size(); }
  std::string_view Rest() const { return data_.substr(at_); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

class XdrWriter {
 public:
  XdrWriter& Uint(std::uint32_t value);
  XdrWriter& Int(std::int32_t value) { return Uint(static_cast<std::uint32_t>(value)); }
  XdrWriter& Bool(bool value) { return Uint(value ? 1 : 0); }
  XdrWriter& Opaque(std::string_view data);
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

inline constexpr std::uint32_t RpcVersion = 2;
inline constexpr std::uint32_t MaxRecord = 1 << 20;  // a record no VXI-11 call comes near

// What a call asks for; `arguments` is the rest of the record, XDR-encoded.
struct Call {
  std::uint32_t xid = 0;
  std::uint32_t program = 0, version = 0, procedure = 0;
  std::string arguments;
};

// Parses a call. None for a record that is no RPC call; `rejected` then holds the reply to send
// when one is due (a call of another RPC version), else is empty.
std::optional<Call> ParseCall(std::string_view record, std::string& rejected);

enum class Accept : std::uint32_t {
  Success = 0,
  ProgramUnavailable = 1,
  ProgramMismatch = 2,
  ProcedureUnavailable = 3,
  GarbageArguments = 4,
};

// An accepted reply with AUTH_NONE as its verifier, and the result after it.
std::string Reply(std::uint32_t xid, Accept status, std::string_view result = {});
// For ProgramMismatch: the versions supported, low and high.
std::string MismatchReply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);

// Record marking on a stream: each fragment has a 4-byte header, its top bit set on the last.
std::string Framed(std::string_view record);

// Takes bytes from a stream and gives whole records.
class RecordReader {
 public:
  // Appends `data`; false when a fragment or a record is larger than `most` (drop the stream).
  bool Feed(std::string_view data, std::size_t most = MaxRecord);
  // The next whole record, if one is complete.
  std::optional<std::string> Next();

 private:
  std::string buffer_;
  std::string record_;
  std::vector<std::string> ready_;
  std::size_t taken_ = 0;  // of ready_
};

}  // namespace ondix::vxi11
