// The token a page acts with: a keyed hash of its page id and instrument, under a key the server
// draws at its start. Nothing is kept per page, so no number of page loads, from anyone, can
// push out another's token: each is good for the server's life, for its own page id and
// instrument alone, and a server started anew refuses the old ones (the page then fetches a new).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondix::web {

// SipHash-2-4 (Aumasson and Bernstein, 2012), a pseudorandom function of a 128-bit key for short
// messages.
std::uint64_t SipHash24(const std::array<std::uint8_t, 16>& key, std::string_view message);

class PageTokens {
 public:
  PageTokens();  // a key of its own, from the system's random source
  explicit PageTokens(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  // 32 hex digits: two SipHash-2-4 values under the two halves of the key.
  std::string For(std::string_view pageId, std::size_t instrument) const;
  bool Valid(std::string_view pageId, std::size_t instrument, std::string_view token) const;

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace ondix::web
