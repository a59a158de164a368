// The virtual generator on the real USB stack: a umockdev testbed with one 04d8:000c device
// whose usbdevfs requests are answered by a GeneratorModel. Programs started from this process
// afterwards (and this process itself) see it through libusb, when they run under umockdev's
// preload library.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "sim/generator_model.h"

namespace ondix::sim {

// Re-executes the running program under umockdev's preload unless it already runs there.
// Returns false with `error` set when that cannot be done.
bool RunUnderUmockdevPreload(char** argv, std::string& error);

class UsbEmulation {
 public:
  // Called for every packet to the device and every answer from it.
  using BusLog = std::function<void(bool toDevice, std::span<const std::uint8_t> bytes)>;

  explicit UsbEmulation(GeneratorModel& model, BusLog log = {});
  ~UsbEmulation();
  UsbEmulation(const UsbEmulation&) = delete;
  UsbEmulation& operator=(const UsbEmulation&) = delete;

  // The emulation answers on a thread of its own: hold this while touching the model elsewhere.
  std::unique_lock<std::mutex> LockModel();

  // The testbed's root folder and the device node in it, where a test may change permissions.
  std::string RootDir() const;
  std::string DeviceNodeFile() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::sim
