// Text that comes from a device, such as its serial number: made safe before it reaches a
// response, a listing, a log line or a page.
#pragma once

#include <string>
#include <string_view>

namespace ondix {

// A serial number string descriptor holds at most 126 characters; more is no serial.
inline constexpr std::size_t MaxDeviceText = 126;

// Control characters and bytes outside printable ASCII become '?', and the text is cut to
// MaxDeviceText: a line end in a serial would split a response, an escape would reach a terminal.
std::string CleanDeviceText(std::string_view text);

}  // namespace ondix
