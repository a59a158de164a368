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
 public:
  explicit VirtualGenerator(ModelCode code, sim::Faults faults = {}, const std::string& stateFile = "")
      : model(code, faults) {
    if (!stateFile.empty()) model.UseStateFile(stateFile);
    emulation = std::make_unique<sim::UsbEmulation>(
        model, [this](bool toDevice, std::span<const std::uint8_t> bytes) {
          bus.push_back({toDevice, {bytes.begin(), bytes.end()}});
        });
  }

  // Packets the device took, in order (the emulation's lock guards the log).
  std::vector<std::vector<std::uint8_t>> Packets() {
    auto lock = emulation->LockModel();
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& entry : bus)
      if (entry.toDevice) packets.push_back(entry.bytes);
    return packets;
  }

  sim::GeneratorModel model;
  std::vector<BusEntry> bus;
  std::unique_ptr<sim::UsbEmulation> emulation;
  LibusbPipes pipes;  // a libusb context of its own, like a new process
  UsbLink link{pipes};
};

}  // namespace ondix::testing
