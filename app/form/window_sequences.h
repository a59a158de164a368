// The window's two jobs: read the generator at start, set a frequency on each press. They see the
// window only as two texts and the generator only through the link contract, and send what the
// device layer's sequences send.
#pragma once

#include <string>

#include "protocol/link.h"

namespace ondix {

inline constexpr const char* NoLinkText = "Нет связи";

// What the start-up reading learnt beyond the two texts.
struct Reading {
  // Something answered the model read, so a press may send to it; false when the read failed
  // or came back empty, since no clock is known to convert with.
  bool answered = false;
  // Why the status shows NoLinkText; None when it shows the clock.
  Diagnosis diagnosis;
};

// Opens the link, identifies the generator and shows its clock in `statusText` and its stored
// frequency in `frequencyText`. `frequencyText` is left as it is when the stored word is unknown.
Reading ReadDeviceState(Link& link, std::string& statusText, std::string& frequencyText);

// Sends the frequency of `frequencyText` and stores it in the generator's registers. Throws
// ConversionError, or Error (OutOfRange), for a text it cannot send, before anything is sent;
// sends nothing when `reading` found no generator; a failed exchange ends the setting and shows
// NoLinkText in `statusText`.
void ApplyFrequency(Link& link, const Reading& reading, const std::string& frequencyText, std::string& statusText);

}  // namespace ondix
