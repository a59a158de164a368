// One run of the program's link against a fresh virtual generator on the real USB stack.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "link/libusb_pipes.h"
#include "link/usb_link.h"
#include "sim/usb_emulation.h"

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

class VirtualGenerator {
  std::vector<BusEntry> bus;  // first in, last out: the emulation's thread writes it to the end

 public:
  explicit VirtualGenerator(ModelCode code, sim::Faults faults = {}, const std::string& stateFile = "")
      : model(code, faults) {
    if (!stateFile.empty()) model.UseStateFile(stateFile);
    emulation = std::make_unique<sim::UsbEmulation>(
        model, [this](bool toDevice, std::span<const std::uint8_t> bytes) {
          bus.push_back({toDevice, {bytes.begin(), bytes.end()}});
        });
  }

  // What went over the bus so far; the emulation writes it under its lock.
  std::vector<BusEntry> Bus() {
    auto lock = emulation->LockModel();
    return bus;
  }
  void ClearBus() {
    auto lock = emulation->LockModel();
    bus.clear();
  }

  // Packets the device took, in order.
  std::vector<std::vector<std::uint8_t>> Packets() {
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& entry : Bus())
      if (entry.toDevice) packets.push_back(entry.bytes);
    return packets;
  }

  sim::GeneratorModel model;
  std::unique_ptr<sim::UsbEmulation> emulation;
  LibusbPipes pipes;  // a libusb context of its own, like a new process
  UsbLink link{pipes};
};

}  // namespace ondix::testing
