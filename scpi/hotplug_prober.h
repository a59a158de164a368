// The look at the bus for generators: every one attached at the start, and those plugged in
// while the server runs. Listing and opening run on a thread of its own, never on a served
// generator's; what it finds comes back on the loop, opened and identified, or with why not.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/bus.h"
#include "device/generator.h"
#include "link/usb_device.h"
#include "net/log.h"
#include "scpi/device_worker.h"

namespace ondix::scpi {

class Registry;

// A generator new to the server, opened and identified; without one, why not.
struct Probed {
  UsbDevice usb;
  std::unique_ptr<device::Generator> generator;
  std::string why;
  bool foreign = false;  // not an Ondix-1: not looked at again until it is unplugged
};

class HotplugProber {
 public:
  static constexpr auto ScanInterval = std::chrono::milliseconds(400);
  // `force` takes devices that do not identify as an Ondix-1 too; `registry` tells which listed
  // devices are served already.
  HotplugProber(asio::io_context& io, device::Bus& bus, device::Timeouts timeouts, bool force, const Registry& registry,
                net::ServerLog& log);
  // Every generator attached now, in bus order; a device that is no generator is logged.
  std::vector<Probed> Attached();
  // Looks every ScanInterval; `found` gets each generator new to the bus on the loop.
  void Start(std::function<void(Probed&)> found);
  void Stop();  // nothing found is handed on any more
  // Logged once for each reason, and looked at again (unless not an Ondix-1) at the next look.
  void Unserved(const Probed& p);
  void Served(const std::string& path) { unserved_.erase(path); }

 private:
  Probed Probe(const UsbDevice& usb);
  void Next();

  asio::io_context& io_;
  device::Bus& bus_;
  device::Timeouts timeouts_;
  bool force_;
  const Registry& registry_;
  net::ServerLog& log_;
  std::function<void(Probed&)> found_;
  bool stopped_ = false;
  asio::steady_timer timer_;
  // Paths not served, with the reason last logged; a device that cannot be opened now (another
  // program holds it) is tried again at each look, one that is not an Ondix-1 is not.
  std::map<std::string, std::string> unserved_;
  std::set<std::string> foreign_;
  DeviceWorker worker_;  // last: joined before what its jobs use is gone
};

}  // namespace ondix::scpi
