#include "protocol/model_table.h"

#include <cstdio>

namespace ondix {

std::string UsbIdText() {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", UsbVendorId, UsbProductId);
  return text;
}

}  // namespace ondix
