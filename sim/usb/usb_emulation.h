// The virtual generator on the real USB stack: a umockdev testbed with one or more 04d8:000c
// devices whose usbdevfs requests are answered by GeneratorModels. Programs started from this
// process afterwards (and this process itself) see them through libusb, when they run under
// umockdev's preload library.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/model/generator_model.h"

namespace ondix::sim {

// Re-executes the running program under umockdev's preload unless it already runs there.
// Returns false with `error` set when that cannot be done.
bool RunUnderUmockdevPreload(char** argv, std::string& error);

// One device on the emulated bus.
struct EmulatedDevice {
  GeneratorModel* model;
  std::string serial;  // its serial number string; empty for a device that has none
};

class UsbEmulation {
 public:
  // Called for every packet to a device and every answer from it, with the device's index. It
  // runs on the emulation's thread with the emulation's lock held: it must not call back into
  // the emulation, and LockModel() elsewhere makes it wait.
  using BusLog = std::function<void(std::size_t device, bool toDevice, std::span<const std::uint8_t> bytes)>;

  // The devices sit at bus-port paths 1-1, 1-2, ... in the order given.
  explicit UsbEmulation(std::vector<EmulatedDevice> devices, BusLog log = {});
  explicit UsbEmulation(GeneratorModel& model, BusLog log = {}) : UsbEmulation({{&model, {}}}, std::move(log)) {}
  ~UsbEmulation();
  UsbEmulation(const UsbEmulation&) = delete;
  UsbEmulation& operator=(const UsbEmulation&) = delete;

  // The emulation answers on a thread of its own: hold this while touching a model elsewhere.
  std::unique_lock<std::mutex> LockModel();

  // Takes a device off the bus: its open handles fail from now on and it is no longer listed.
  void Unplug(std::size_t device = 0);
  // Puts it back, as a new attachment: handles from before the unplug stay dead.
  void Plug(std::size_t device = 0);

  // The testbed's root folder and a device node in it, where a test may change permissions.
  std::string RootDir() const;
  std::string DeviceNodeFile(std::size_t device = 0) const;
  // "1-1" for the first device.
  static std::string BusPortPath(std::size_t device);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::sim
