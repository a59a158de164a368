#pragma once

#include <cstdint>
#include <string_view>

namespace ondix {

// Reads a signed 32-bit integer the way the user is told to type one: leading spaces, then a
// signed decimal number, or an unsigned hexadecimal one after "$", "x", "X", "0x" or "0X" (taken
// as two's complement). Nothing may follow. Throws ConversionError for any other text.
std::int32_t IntegerFromText(std::string_view text);

}  // namespace ondix
