/*
 * Makes and checks page tokens without keeping anything per page. SipHash24 hashes a message under
 * a 16-byte key. For builds the message "pageId/instrument", hashes it under each half of the
 * 32-byte key, and joins the two results as 32 hex digits. Valid simply recomputes that string and
 * compares it.
 */
#include "web/page_token.h"

#include <random>

namespace ondix::web {

namespace {

// The shift count must lie in 1..63, since a shift by 64 is undefined; the calls below use only
// 13, 16, 17, 21 and 32.
std::uint64_t Rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// Reads up to 8 bytes little-endian, so bytes {0x01,0x02} give 0x0201; the unread high bytes stay
// zero, and a count of 0 gives 0.
std::uint64_t Little(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t SipHash24(const std::array<std::uint8_t, 16>& key, std::string_view message) {
  const std::uint64_t k0 = Little(key.data(), 8), k1 = Little(key.data() + 8, 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1, v2 = 0x6c7967656e657261ULL ^ k0,
                v3 = 0x7465646279746573ULL ^ k1;
  const auto round = [&] {
    v0 += v1, v1 = Rotate(v1, 13), v1 ^= v0, v0 = Rotate(v0, 32);
    v2 += v3, v3 = Rotate(v3, 16), v3 ^= v2;
    v0 += v3, v3 = Rotate(v3, 21), v3 ^= v0;
    v2 += v1, v1 = Rotate(v1, 17), v1 ^= v2, v2 = Rotate(v2, 32);
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  // Rounds the length down to whole 8-byte blocks: 13 bytes give one block, and the 5 left over go
  // into the final word.
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = Little(bytes + at, 8);
    v3 ^= m;
    round(), round();
    v0 ^= m;
  }
  // The final word holds the 0 to 7 trailing bytes low and the length mod 256 in its top byte; an
  // empty message gives just 0.
  const std::uint64_t last = Little(bytes + whole, message.size() - whole) | static_cast<std::uint64_t>(message.size())
                                                                                 << 56;
  v3 ^= last;
  round(), round();
  v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

PageTokens::PageTokens() {
  std::random_device random;
  // Each call is cut to its low 8 bits, one call per key byte.
  for (auto& byte : key_) byte = static_cast<std::uint8_t>(random());
}

std::string PageTokens::For(std::string_view pageId, std::size_t instrument) const {
  const std::string message = std::string(pageId) + '/' + std::to_string(instrument);
  std::string token;
  const char* hex = "0123456789abcdef";
  for (std::size_t half = 0; half < 2; ++half) {
    std::array<std::uint8_t, 16> key;
    for (std::size_t i = 0; i < 16; ++i) key[i] = key_[16 * half + i];
    const std::uint64_t value = SipHash24(key, message);
    // Emits the most significant nibble first: 16 digits per half.
    for (int shift = 60; shift >= 0; shift -= 4) token += hex[(value >> shift) & 0xF];
  }
  return token;
}

bool PageTokens::Valid(std::string_view pageId, std::size_t instrument, std::string_view token) const {
  const std::string expected = For(pageId, instrument);
  if (token.size() != expected.size()) return false;
  // Every byte compared, whatever the first difference: no timing tells how much was right.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) difference |= static_cast<unsigned char>(expected[i] ^ token[i]);
  return difference == 0;
}

}  // namespace ondix::web
