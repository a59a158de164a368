// The instruments a server serves: each with its names by the one naming rule, found by any of
// them, never taken away while the server runs. It knows no transport and no bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/served_names.h"
#include "link/usb_device.h"

namespace ondix::scpi {

class Instrument;

// One instrument as the server serves it: its names, and its raw socket's port.
class Served {
 public:
  Served(device::InstrumentName name, std::unique_ptr<Instrument> instrument);
  ~Served();
  const device::InstrumentName& Name() const { return name_; }
  Instrument& instrument() { return *instrument_; }
  const Instrument& instrument() const { return *instrument_; }
  std::uint16_t RawPort() const { return rawPort_; }  // 0: none (it could not be bound)
  // The raw socket's room tells its port, for the resource strings.
  void SetRawPort(std::uint16_t port) { rawPort_ = port; }

 private:
  friend class Registry;  // which renames an instrument that waited for its first generator
  device::InstrumentName name_;
  std::unique_ptr<Instrument> instrument_;
  std::uint16_t rawPort_ = 0;
};

class Registry {
 public:
  const std::vector<std::unique_ptr<Served>>& All() const { return served_; }
  std::size_t Count() const { return served_.size(); }
  // By any of its names, one with its generator present first; or null.
  Served* Find(std::string_view device) const;
  // Runs for each instrument served from now on, and at once for those served already.
  void OnServed(std::function<void(Served&)> added);
  Served& Add(const device::InstrumentName& name, std::unique_ptr<Instrument> instrument);
  // The instrument that waits for its first generator (inst0 of a server started with none), or
  // null; Rename gives it the names of the generator it takes.
  Served* Waiting() const;
  void Rename(Served& served, const device::InstrumentName& name) { served.name_ = name; }
  // The serials that name an instrument already.
  std::vector<std::string> Serials() const;
  // Whether a listed device is an instrument's generator: where one is served (listed there
  // without its serial too, when a system lets only one handle open it), or one that is away
  // coming back, by its serial or its path as its instrument finds it again itself.
  bool Known(const UsbDevice& usb) const;
  // An instrument away whose generator this is, by the serial it was opened with: it finds it
  // again itself, and no second instrument takes it meanwhile.
  bool AwayWith(const UsbDevice& usb) const;

 private:
  std::vector<std::unique_ptr<Served>> served_;
  std::vector<std::function<void(Served&)>> added_;
};

}  // namespace ondix::scpi
