/*
 * Formats the USB id as lower-case hex vendor:product and a model code as an upper-case hex byte.
 */
#include "protocol/model_table.h"

#include <cstdio>

namespace ondix {

std::string UsbIdText() {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", UsbVendorId, UsbProductId);
  return text;
}

std::string ModelCodeText(ModelCode code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(code));
  return text;
}

}  // namespace ondix
