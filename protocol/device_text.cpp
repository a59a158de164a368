/*
 * Copies up to MaxDeviceText characters, turning every byte outside 0x20 to 0x7E into '?'.
 */
#include "protocol/device_text.h"

namespace ondix {

std::string CleanDeviceText(std::string_view text) {
  std::string clean(text.substr(0, MaxDeviceText));
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return clean;
}

}  // namespace ondix
