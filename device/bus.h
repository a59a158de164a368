// Where the generator's links come from: the USB bus through libusb for the programs, or a test's
// stand-in. The generator sees only this and the link contract.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/usb_device.h"
#include "protocol/link.h"

namespace ondix::device {

// A link to one device on the bus.
class BusLink : public Link {
 public:
  virtual bool IsOpen() const = 0;
  // The device it is open on; empty before OpenUsbLink() or when it could not be opened.
  virtual UsbDevice Device() const = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // The attached devices with the generator's id, in bus order. Throws Error (Device) when the
  // USB library itself is missing.
  virtual std::vector<UsbDevice> List() = 0;
  // A link, not yet opened, to the device that `choice` names by bus-port path or serial; with
  // an empty choice, to the first one that can be opened and claimed.
  virtual std::unique_ptr<BusLink> Connect(const std::string& choice) = 0;
};

// The real bus, over libusb loaded at run time.
std::unique_ptr<Bus> UsbBus();

}  // namespace ondix::device
