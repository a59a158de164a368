/*
 * Answers lookups over the served instruments, kept in the order they were added. Find prefers a
 * match whose generator is present; OnServed and Add share the added_ callbacks, so a listener
 * sees instruments added before and after it; Known and AwayWith tell the prober which listed USB
 * devices already belong to an instrument, bound or away.
 */
#include "scpi/registry.h"

#include "scpi/instrument.h"

namespace ondix::scpi {

Served::Served(device::InstrumentName name, std::unique_ptr<Instrument> instrument)
    : name_(std::move(name)), instrument_(std::move(instrument)) {}

Served::~Served() = default;

Served* Registry::Find(std::string_view device) const {
  Served* found = nullptr;
  // The first match stays unless a later one has its generator present and the current one does
  // not; with none present, the earliest match wins.
  for (const auto& served : served_)
    if (served->Name().Names(device) && (!found || (!found->instrument().Present() && served->instrument().Present())))
      found = served.get();
  return found;
}

void Registry::OnServed(std::function<void(Served&)> added) {
  for (const auto& served : served_) added(*served);
  added_.push_back(std::move(added));
}

Served& Registry::Add(const device::InstrumentName& name, std::unique_ptr<Instrument> instrument) {
  served_.push_back(std::make_unique<Served>(name, std::move(instrument)));
  Served& it = *served_.back();
  for (const auto& added : added_) added(it);
  return it;
}

Served* Registry::Waiting() const {
  for (const auto& served : served_)
    if (!served->instrument().Bound()) return served.get();
  return nullptr;
}

std::vector<std::string> Registry::Serials() const {
  std::vector<std::string> serials;
  for (const auto& served : served_)
    if (served->Name().bySerial) serials.push_back(served->Name().usb.serial);
  return serials;
}

bool Registry::Known(const UsbDevice& usb) const {
  for (const auto& s : served_) {
    const Instrument& instrument = s->instrument();
    if (instrument.Bound() && instrument.Present() && instrument.State().usb.path == usb.path) return true;
  }
  // Second pass, only for instruments bound but away: matched by serial or by path, as their name
  // was given.
  for (const auto& s : served_) {
    const device::InstrumentName& name = s->Name();
    const Instrument& instrument = s->instrument();
    if (!instrument.Bound() || instrument.Present()) continue;
    if (name.bySerial ? name.usb.serial == usb.serial : name.usb.path == usb.path) return true;
    // Listed at its path while its serial could not be read (just plugged in, say).
    if (name.bySerial && usb.serial.empty() && name.usb.path == usb.path) return true;
  }
  return false;
}

bool Registry::AwayWith(const UsbDevice& usb) const {
  // Without a serial the device cannot be tied to an away instrument, so it is not claimed here.
  if (usb.serial.empty()) return false;
  for (const auto& s : served_) {
    const device::InstrumentName& name = s->Name();
    const Instrument& instrument = s->instrument();
    if (instrument.Bound() && !instrument.Present() && name.bySerial && name.usb.serial == usb.serial) return true;
  }
  return false;
}

}  // namespace ondix::scpi
