/*
 * Parses the user's integer text by hand. IntegerFromText strips leading spaces, then chooses
 * hexadecimal or signed decimal by the prefix. ParseDigits checks each digit with DigitValue and
 * checks the running value against a limit. Every failure falls through to one ConversionError
 * that carries the whole original text.
 */
#include "app/form/integer_from_text.h"

#include <string>

#include "app/form/conversion_error.h"

namespace ondix {

namespace {

int DigitValue(char c, int base) {
  // Starting at `base` makes a non-digit fail the same test as a digit too big for the base: 'a'
  // in base 10 gives 10, not below 10, so -1.
  int value = base;  // not a digit
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Parses the whole of `digits` in `base`; false when empty, not all digits or above `limit`.
bool ParseDigits(std::string_view digits, int base, std::uint64_t limit, std::uint64_t& value) {
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return false;
    value = value * base + digit;
    if (value > limit) return false;  // checked every digit, so value never overflows
  }
  return true;
}

}  // namespace

std::int32_t IntegerFromText(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

  std::size_t prefix = 0;
  // A lone prefix such as "x" leaves no digits, which ParseDigits rejects, and a sign after a
  // prefix is not a hex digit.
  if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X'))
    prefix = 1;
  else if (rest.starts_with("0x") || rest.starts_with("0X"))
    prefix = 2;

  std::uint64_t value = 0;
  if (prefix > 0) {
    // The cast through uint32 gives two's complement: "$FFFFFFFF" gives -1 and "$80000000" gives
    // -2147483648.
    if (ParseDigits(rest.substr(prefix), 16, 0xFFFFFFFFu, value))
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  } else {
    const bool negative = rest.starts_with('-');
    if (negative || rest.starts_with('+')) rest.remove_prefix(1);
    // A negative number may go one further: "-2147483648" passes the 0x80000000 limit and is
    // negated in 64 bits, while "2147483648" exceeds 0x7FFFFFFF and throws.
    const std::uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    if (ParseDigits(rest, 10, limit, value))
      return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value) : value);
  }
  throw ConversionError(std::string(text));
}

}  // namespace ondix
