// One run of the program's link against fresh virtual generators on the real USB stack.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "link/libusb_pipes.h"
#include "link/usb_link.h"
#include "sim/model/state_file.h"
#include "sim/usb/usb_emulation.h"

namespace ondix::testing {

// With this set, the test program only opens the link as the user it runs as and reports by
// its exit status: 0 when access was denied.
inline constexpr const char* AccessProbeVariable = "ONDIX_ACCESS_PROBE";
int AccessProbe();

struct BusEntry {
  bool toDevice;
  std::vector<std::uint8_t> bytes;
  bool operator==(const BusEntry&) const = default;
};

// Generators at 1-1, 1-2, ... on one emulated bus, each with its own bus log.
class VirtualBus {
 public:
  struct Device {
    ModelCode model;
    std::string serial;
    sim::Faults faults;
  };

  explicit VirtualBus(const std::vector<Device>& wanted) {
    std::vector<sim::EmulatedDevice> devices;
    for (const Device& d : wanted) {
      models.push_back(std::make_unique<sim::GeneratorModel>(d.model, d.faults));
      devices.push_back({models.back().get(), d.serial});
    }
    logs_.resize(wanted.size());
    emulation = std::make_unique<sim::UsbEmulation>(
        devices, [this](std::size_t device, bool toDevice, std::span<const std::uint8_t> bytes) {
          logs_[device].push_back({toDevice, {bytes.begin(), bytes.end()}});
        });
  }

  // What went over the bus to and from `device` so far; the emulation writes it under its lock.
  std::vector<BusEntry> Bus(std::size_t device = 0) {
    auto lock = emulation->LockModel();
    return logs_.at(device);
  }
  void ClearBus() {
    auto lock = emulation->LockModel();
    for (auto& log : logs_) log.clear();
  }
  // Packets the device took, in order.
  std::vector<std::vector<std::uint8_t>> Packets(std::size_t device = 0) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& entry : Bus(device))
      if (entry.toDevice) packets.push_back(entry.bytes);
    return packets;
  }

  std::vector<std::unique_ptr<sim::GeneratorModel>> models;
  std::unique_ptr<sim::UsbEmulation> emulation;

 private:
  std::vector<std::vector<BusEntry>> logs_;
};

// One generator and the program's link to it, with a libusb context of its own, like a new
// process.
class VirtualGenerator : public VirtualBus {
 public:
  explicit VirtualGenerator(ModelCode code, sim::Faults faults = {}, const std::string& stateFile = "")
      : VirtualBus({{code, "", faults}}), model(*models[0]) {
    if (!stateFile.empty()) {
      auto lock = emulation->LockModel();
      model.UseStateFile(stateFile);
    }
  }

  sim::GeneratorModel& model;
  LibusbPipes pipes;
  UsbLink link{pipes};
};

}  // namespace ondix::testing
