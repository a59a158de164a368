/*
 * Finds generators on the bus in two ways. Attached lists and opens every device once, waiting on
 * the worker thread. Start begins a chain of looks: a timer on the loop, a listing on the worker,
 * a sort of the paths back on the loop, then a probe of the fresh paths on the worker. Each stage
 * checks stopped_, and Next is armed again only when a look ends, so two looks never overlap.
 */
#include "scpi/hotplug_prober.h"

#include <algorithm>
#include <asio/post.hpp>

#include "device/served_names.h"
#include "scpi/registry.h"

namespace ondix::scpi {

HotplugProber::HotplugProber(asio::io_context& io, device::Bus& bus, device::Timeouts timeouts, bool force,
                             const Registry& registry, net::ServerLog& log)
    : io_(io), bus_(bus), timeouts_(timeouts), force_(force), registry_(registry), log_(log), timer_(io) {}

Probed HotplugProber::Probe(const UsbDevice& usb) {
  Probed probed{usb, nullptr, {}};
  try {
    auto generator = device::Generator::Open(bus_, usb.path, timeouts_);
    // A refused device is closed when generator leaves scope here, and it is marked foreign so
    // later looks skip its path.
    probed.why = device::Refusal(generator->Id(), force_);
    if (probed.why.empty()) {
      probed.usb = generator->Usb();
      probed.generator = std::move(generator);
      return probed;
    }
    probed.foreign = true;
  } catch (const std::exception& e) {
    // An open that throws leaves foreign false, so a device held by another program is tried again
    // at the next look.
    probed.why = std::string("cannot be opened: ") + e.what();
  }
  return probed;
}

std::vector<Probed> HotplugProber::Attached() {
  std::vector<Probed> found;
  std::string failure;
  // found and failure are written on the worker and read here only after RunAndWait has returned.
  worker_.RunAndWait([&] {
    try {
      for (const UsbDevice& usb : bus_.List()) found.push_back(Probe(usb));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) log_.Event("the USB bus cannot be read: " + failure + "; looking again");
  std::vector<Probed> generators;
  for (Probed& p : found) {
    if (p.generator)
      generators.push_back(std::move(p));
    else
      Unserved(p);
  }
  return generators;
}

void HotplugProber::Unserved(const Probed& p) {
  if (p.foreign) foreign_.insert(p.usb.path);
  // The same reason for the same path is logged once; a new reason is logged again.
  if (unserved_[p.usb.path] == p.why) return;
  unserved_[p.usb.path] = p.why;
  log_.Event("the device at " + p.usb.path + (p.usb.serial.empty() ? "" : " (serial " + p.usb.serial + ")") + ": " +
             p.why);
}

void HotplugProber::Start(std::function<void(Probed&)> found) {
  found_ = std::move(found);
  Next();
}

void HotplugProber::Stop() {
  stopped_ = true;
  timer_.cancel();
  worker_.DropPending();
}

// A generator new to the bus is handed on; one coming back is left to its instrument, which
// looks for it itself.
void HotplugProber::Next() {
  if (stopped_) return;
  timer_.expires_after(ScanInterval);
  timer_.async_wait([this](const std::error_code& error) {
    if (error || stopped_) return;
    worker_.Submit([this] {
      std::vector<UsbDevice> listed;
      try {
        listed = bus_.List();
      } catch (...) {
        // The library itself is missing: nothing new to serve.
      }
      asio::post(io_, [this, listed] {
        if (stopped_) return;
        // A path no longer listed is forgotten, so a device plugged in again is probed afresh. A
        // listing that threw leaves listed empty, which forgets every path.
        const auto gone = [&listed](const std::string& path) {
          return std::none_of(listed.begin(), listed.end(), [&path](const UsbDevice& d) { return d.path == path; });
        };
        std::erase_if(unserved_, [&gone](const auto& entry) { return gone(entry.first); });
        std::erase_if(foreign_, gone);
        std::vector<UsbDevice> fresh;
        for (const UsbDevice& usb : listed)
          if (!registry_.Known(usb) && !foreign_.contains(usb.path)) fresh.push_back(usb);
        if (fresh.empty()) return Next();
        worker_.Submit([this, fresh] {
          auto found = std::make_shared<std::vector<Probed>>();
          for (const UsbDevice& usb : fresh) found->push_back(Probe(usb));
          asio::post(io_, [this, found] {
            // Each result goes to found_, whether it holds a generator or only a why.
            for (Probed& p : *found)
              if (!stopped_) found_(p);
            Next();
          });
        });
      });
    });
  });
}

}  // namespace ondix::scpi
