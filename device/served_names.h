// Which devices a gateway serves, and by what names, one instrument per generator, so that a
// client's resource string keeps reaching the same generator: instN by its place (the first is
// also the plain INSTR), its serial when that is unique and fit for a resource string, and its
// bus-port path always. `ondix1ctl list` shows what `serve` serves from the same rules, without
// knowing any network protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/generator.h"
#include "link/usb_device.h"

namespace ondix::device {

// Why a device is not served: it is not an Ondix-1 and `force` is not given; empty when it is.
std::string Refusal(const Identity& identity, bool force);
// "model 100 MHz", or the code of a device that is not an Ondix-1.
std::string ModelText(const Identity& identity);

struct InstrumentName {
  std::size_t number = 0;  // instN
  UsbDevice usb;           // as first seen
  bool bySerial = false;   // reached by its serial (and found again by it after an unplug)

  std::string Inst() const { return "inst" + std::to_string(number); }
  // inst0 and the plain INSTR for the first; then the serial or the path. Lower case is as good.
  bool Names(std::string_view device) const;
  // "inst1 (1-1.4, serial SN-7)".
  std::string Text() const;
};

// Whether `serial` can stand in a resource string as a device name.
bool FitForResource(const std::string& serial);

// Names for the generators attached, in the bus order given, numbered from `first`; `known`
// are the serials already in use (a serial seen twice names neither). `why` gets a line for
// each generator reached by its path although it has a serial.
std::vector<InstrumentName> NamesFor(const std::vector<UsbDevice>& attached, std::size_t first,
                                     const std::vector<std::string>& known, std::vector<std::string>* why = nullptr);

// What VISA reaches an instrument by, on `host`: VXI-11 and HiSLIP when served (HiSLIP's port
// when it is not 4880; 0: none), then its raw socket.
struct Transports {
  bool vxi11 = false;
  std::uint16_t hislip = 0;
};
std::vector<std::string> ResourceStrings(const InstrumentName& name, const std::string& host, Transports transports,
                                         std::uint16_t rawPort);

}  // namespace ondix::device
