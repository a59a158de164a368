// An attached device with the generator's id, as the bus lists it: its bus-port path as in sysfs
// ("1-1.4") and its serial number, empty when it has none or it cannot be read.
#pragma once

#include <string>

namespace ondix {

struct UsbDevice {
  std::string path;
  std::string serial;
  bool operator==(const UsbDevice&) const = default;
};

}  // namespace ondix
