// The program's two jobs: read the generator at start, set a frequency on each press.
// They see the window only as two texts and the generator only through the link contract.
#pragma once

#include <string>

#include "protocol/link.h"

namespace ondix {

inline constexpr const char* NoLinkText = "Нет связи";

// Timeouts of each write and each read, in milliseconds.
inline constexpr std::uint32_t ReadingTimeoutMs = 150;
inline constexpr std::uint32_t SettingTimeoutMs = 250;

// Opens the link, identifies the generator and shows its clock in `statusText` and its stored
// frequency in `frequencyText`. `frequencyText` is left as it is when the stored word is unknown.
void ReadDeviceState(Link& link, std::string& statusText, std::string& frequencyText);

// Sends the frequency of `frequencyText` and stores it in the generator's registers. Throws
// ConversionError or RangeError for a text it cannot send, before anything is sent; a failed
// exchange ends the setting and shows NoLinkText in `statusText`.
void ApplyFrequency(Link& link, const std::string& frequencyText, std::string& statusText);

}  // namespace ondix
