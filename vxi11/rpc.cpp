/*
 * Encodes ONC RPC messages for TCP in two layers. XdrReader and XdrWriter read and write
 * big-endian 32-bit words and length-prefixed opaque items padded to four bytes. ParseCall reads a
 * call header with the reader, and Reply, MismatchReply and Framed build replies and record marks
 * with the writer. On input, RecordReader joins a byte stream's fragments into whole records,
 * which Next hands out for ParseCall. The reader's failed flag is sticky, so a run of fields can
 * be read and then checked once.
 */
#include "vxi11/rpc.h"

#include <utility>

namespace ondix::vxi11 {

namespace {

constexpr std::uint32_t CallMessage = 0, ReplyMessage = 1;
constexpr std::uint32_t Accepted = 0, Denied = 1;
constexpr std::uint32_t RpcMismatch = 0;
constexpr std::uint32_t MaxAuthBody = 400;  // RFC 5531

}  // namespace

std::uint32_t XdrReader::Uint() {
  // at_ only moves after this check passes, so the subtraction cannot wrap; once failed, every
  // later read returns 0 without touching the data.
  if (failed_ || data_.size() - at_ < 4) {
    failed_ = true;
    return 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + at_);
  at_ += 4;
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::string XdrReader::Opaque(std::size_t most) {
  const std::uint32_t length = Uint();
  // Rounded up in size_t so that a length near 2^32 cannot wrap: a length of 5 pads to 8, so 5
  // bytes are returned and 8 are skipped.
  const std::size_t padded = (static_cast<std::size_t>(length) + 3) & ~std::size_t{3};
  if (failed_ || length > most || data_.size() - at_ < padded) {
    failed_ = true;
    return {};
  }
  std::string value(data_.substr(at_, length));
  at_ += padded;
  return value;
}

XdrWriter& XdrWriter::Uint(std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  data_.append(bytes, 4);
  return *this;
}

XdrWriter& XdrWriter::Opaque(std::string_view data) {
  Uint(static_cast<std::uint32_t>(data.size()));
  data_.append(data);
  // Zero bytes up to a multiple of four: 5 bytes of data get 3, and 8 get none.
  data_.append((4 - data.size() % 4) % 4, '\0');
  return *this;
}

std::optional<Call> ParseCall(std::string_view record, std::string& rejected) {
  rejected.clear();
  XdrReader in(record);
  Call call;
  call.xid = in.Uint();
  // A failed read yields 0, which equals CallMessage, so it is the Failed test that turns away a
  // record too short for its header.
  if (in.Uint() != CallMessage || in.Failed()) return std::nullopt;
  const std::uint32_t version = in.Uint();
  call.program = in.Uint();
  call.version = in.Uint();
  call.procedure = in.Uint();
  in.Uint();  // the credential's flavour: any is taken, none is checked (as VXI-11 servers do)
  in.Opaque(MaxAuthBody);
  in.Uint();  // the verifier
  in.Opaque(MaxAuthBody);
  if (in.Failed()) return std::nullopt;
  // The mismatch reply is built only after the whole header has parsed, so a truncated record
  // never gets one; it is MSG_DENIED, RPC_MISMATCH, with RpcVersion as both low and high.
  if (version != RpcVersion) {
    rejected = XdrWriter()
                   .Uint(call.xid)
                   .Uint(ReplyMessage)
                   .Uint(Denied)
                   .Uint(RpcMismatch)
                   .Uint(RpcVersion)
                   .Uint(RpcVersion)
                   .Data();
    return std::nullopt;
  }
  call.arguments = std::string(in.Rest());
  return call;
}

std::string Reply(std::uint32_t xid, Accept status, std::string_view result) {
  XdrWriter out;
  // The two zero words are the verifier, flavour AUTH_NONE with an empty body; the result must
  // already be XDR-encoded and is appended unchanged.
  out.Uint(xid).Uint(ReplyMessage).Uint(Accepted).Uint(0).Uint(0).Uint(static_cast<std::uint32_t>(status));
  return out.Data() + std::string(result);
}

std::string MismatchReply(std::uint32_t xid, std::uint32_t low, std::uint32_t high) {
  return Reply(xid, Accept::ProgramMismatch, XdrWriter().Uint(low).Uint(high).Data());
}

std::string Framed(std::string_view record) {
  return XdrWriter().Uint(0x80000000u | static_cast<std::uint32_t>(record.size())).Data() + std::string(record);
}

bool RecordReader::Feed(std::string_view data, std::size_t most) {
  buffer_.append(data);
  for (;;) {
    if (buffer_.size() < 4) return true;
    XdrReader header(std::string_view(buffer_).substr(0, 4));
    const std::uint32_t word = header.Uint();
    const std::size_t length = word & 0x7FFFFFFFu;
    // Checked before waiting for the body, so an oversized header is refused at once instead of
    // being buffered; record_ counts the fragments already joined.
    if (length > most || record_.size() + length > most) return false;
    if (buffer_.size() < 4 + length) return true;
    record_.append(buffer_, 4, length);
    buffer_.erase(0, 4 + length);
    if ((word & 0x80000000u) != 0) ready_.push_back(std::exchange(record_, {}));
  }
}

// Records are handed out by index instead of being erased from the front; once all are taken, the
// vector is emptied and none is returned, so draining Next after each Feed keeps ready_ small.
std::optional<std::string> RecordReader::Next() {
  if (taken_ == ready_.size()) {
    ready_.clear();
    taken_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[taken_++]);
}

}  // namespace ondix::vxi11
