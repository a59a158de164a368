/*
 * Encodes HiSLIP messages and cuts them out of a channel's byte stream. Encode lays out the
 * prologue, type, control, parameter and an 8-byte length, all with the most significant byte
 * first. MessageReader appends each Feed to a buffer, and Next takes whole messages off its front.
 * The unread rest of an oversized Data payload is carried in skipping_, so later Feed calls drop
 * it as it arrives.
 */
#include "hislip/codec.h"

#include <algorithm>

namespace ondix::hislip {

std::string Encode(std::uint8_t type, std::uint8_t control, std::uint32_t parameter, std::string_view payload) {
  std::string out = "HS";
  out += static_cast<char>(type);
  out += static_cast<char>(control);
  // Parameter 0x00010203 comes out as bytes 00 01 02 03.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(parameter >> shift);
  out += Encode64(payload.size());
  return out.append(payload);
}

std::string Encode64(std::uint64_t value) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

void MessageReader::Feed(std::string_view bytes) {
  if (broken_) return;
  if (skipping_ > 0) {
    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(skipping_, bytes.size()));
    skipping_ -= skip;
    bytes.remove_prefix(skip);
  }
  in_.append(bytes);
}

std::optional<MessageReader::Message> MessageReader::Next() {
  if (broken_ || in_.size() < HeaderSize) {
    // An emptied buffer that grew past four headers plus a full Data payload gives its memory
    // back.
    if (in_.empty() && in_.capacity() > 4 * HeaderSize + maxData_) in_.shrink_to_fit();
    return std::nullopt;
  }
  Message m;
  if (in_.compare(0, 2, "HS") != 0) {
    broken_ = true;
    in_.clear();
    m.kind = Message::Kind::NoPrologue;
    return m;
  }
  const std::string_view view(in_);
  m.header = {static_cast<std::uint8_t>(in_[2]), static_cast<std::uint8_t>(in_[3]),
              static_cast<std::uint32_t>(BigEndian(view.substr(4, 4))), BigEndian(view.substr(8, 8))};
  const bool data = m.header.type == Data || m.header.type == DataEnd;
  if (m.header.length > (data ? maxData_ : maxOther_)) {
    if (!data) {
      broken_ = true;
      in_.clear();
      m.kind = Message::Kind::TooLong;
      return m;
    }
    in_.erase(0, HeaderSize);
    const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(m.header.length, in_.size()));
    // Only what is held is dropped now: a 70000-byte payload with 1000 bytes held leaves 69000 for
    // Feed to skip.
    skipping_ = m.header.length - drop;
    in_.erase(0, drop);
    m.kind = Message::Kind::Oversized;
    return m;
  }
  // The header stays buffered until its whole payload has come, and Next reads it again then.
  if (in_.size() < HeaderSize + m.header.length) return std::nullopt;
  m.payload = in_.substr(HeaderSize, static_cast<std::size_t>(m.header.length));
  in_.erase(0, HeaderSize + static_cast<std::size_t>(m.header.length));
  return m;
}

}  // namespace ondix::hislip
