#include "scpi/server.h"

#include <algorithm>
#include <asio.hpp>
#include <asio/ip/host_name.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "device/bus.h"
#include "device/generator.h"
#include "net/access.h"
#include "net/log.h"
#include "net/transport.h"
#include "scpi/device_worker.h"
#include "scpi/instrument.h"
#include "scpi/session.h"

namespace ondix::scpi {

using asio::ip::tcp;

Served::Served(device::InstrumentName name, std::unique_ptr<Instrument> instrument)
    : name_(std::move(name)), instrument_(std::move(instrument)) {}

Served::~Served() = default;

// A generator new to the server, opened and identified on the prober; without one, why not.
struct Probed {
  UsbDevice usb;
  std::unique_ptr<device::Generator> generator;
  std::string why;
  bool foreign = false;  // not an Ondix-1: not looked at again until it is unplugged
};

namespace {

Probed Probe(device::Bus& bus, const UsbDevice& usb, const ServerOptions& options) {
  Probed probed{usb, nullptr, {}};
  try {
    auto generator = device::Generator::Open(bus, usb.path, options.timeouts);
    probed.why = device::Refusal(generator->Id(), options.force);
    if (probed.why.empty()) {
      probed.usb = generator->Usb();
      probed.generator = std::move(generator);
      return probed;
    }
    probed.foreign = true;
  } catch (const Error& e) {
    probed.why = std::string("cannot be opened: ") + e.what();
  } catch (const std::exception& e) {
    probed.why = std::string("cannot be opened: ") + e.what();
  }
  return probed;
}

}  // namespace

struct Server::Impl {
  Impl(const ServerOptions& o, device::Bus& b)
      : options(o),
        bus(b),
        log(o.verbose),
        access(o.listen, o.allow),
        kit{io, log, access, o.idleTimeout},
        signals(io, SIGINT, SIGTERM),
        scan(io) {}
  ServerOptions options;
  device::Bus& bus;
  asio::io_context io;
  net::ServerLog log;
  net::Access access;
  net::Kit kit;
  asio::signal_set signals;
  bool running = false, stopped = false;
  device::Transports offered;
  std::vector<std::unique_ptr<Served>> served;
  std::vector<std::function<void(Served&)>> added;
  std::vector<std::function<void()>> stops;
  // The look at the bus for generators plugged in: listing and opening new ones on a thread of
  // its own, never on a served generator's.
  asio::steady_timer scan;
  // Paths not served, with the reason last logged; a device that cannot be opened now (another
  // program holds it) is tried again at each look, one that is not an Ondix-1 is not.
  std::map<std::string, std::string> unserved;
  std::set<std::string> foreign;
  DeviceWorker prober;  // last: joined before what its jobs use is gone

  // An instrument of this server, not yet started, awaiting or adopting.
  std::unique_ptr<Instrument> NewInstrument(const std::string& choice, const std::string& name) {
    auto instrument = std::make_unique<Instrument>(io, bus, choice, options.timeouts, log, name, options.force);
    instrument->UseCalibrations(&options.calibrations);
    instrument->UseCorrectionPolicy(options.allowCalibration ? Instrument::CorrectionPolicy::LockHolder
                                                             : Instrument::CorrectionPolicy::Refused);
    return instrument;
  }

  void Unserved(const Probed& p) {
    if (p.foreign) foreign.insert(p.usb.path);
    if (unserved[p.usb.path] == p.why) return;
    unserved[p.usb.path] = p.why;
    log.Event("the device at " + p.usb.path + (p.usb.serial.empty() ? "" : " (serial " + p.usb.serial + ")") + ": " +
              p.why);
  }
  // Whether a listed device is an instrument's generator: where one is served (listed there
  // without its serial too, when a system lets only one handle open it), or one that is away
  // coming back, by its serial or its path as its instrument finds it again itself.
  bool Known(const UsbDevice& usb) const {
    for (const auto& s : served) {
      const Instrument& instrument = s->instrument();
      if (instrument.Bound() && instrument.Present() && instrument.State().usb.path == usb.path) return true;
    }
    for (const auto& s : served) {
      const device::InstrumentName& name = s->Name();
      const Instrument& instrument = s->instrument();
      if (!instrument.Bound() || instrument.Present()) continue;
      if (name.bySerial ? name.usb.serial == usb.serial : name.usb.path == usb.path) return true;
      // Listed at its path while its serial could not be read (just plugged in, say).
      if (name.bySerial && usb.serial.empty() && name.usb.path == usb.path) return true;
    }
    return false;
  }
  // An instrument away whose generator this is, by the serial it was opened with: it finds it
  // again itself, and no second instrument takes it meanwhile.
  bool AwayWith(const UsbDevice& usb) const {
    if (usb.serial.empty()) return false;
    for (const auto& s : served) {
      const device::InstrumentName& name = s->Name();
      const Instrument& instrument = s->instrument();
      if (instrument.Bound() && !instrument.Present() && name.bySerial && name.usb.serial == usb.serial) return true;
    }
    return false;
  }
};

Server::Server(const ServerOptions& options, device::Bus& bus) : impl_(std::make_unique<Impl>(options, bus)) {
  Impl& s = *impl_;
#ifdef SIGHUP
  s.signals.add(SIGHUP);  // a closed terminal or a service manager's hang-up: stop as cleanly
#endif
  // The generators now, so that what is announced names them, and a choice that names none
  // fails before anyone connects.
  if (!options.devices.empty()) {
    for (const std::string& choice : options.devices) {
      const std::size_t number = s.served.size();
      auto instrument = s.NewInstrument(choice, "inst" + std::to_string(number));
      instrument->Start();
      device::InstrumentName name{number, {choice, {}}, false};
      std::vector<std::string> why;
      if (instrument->Present()) name = device::NamesFor({instrument->State().usb}, number, Serials(), &why).front();
      for (const std::string& line : why) log().Event(line);
      Add(name, std::move(instrument));
    }
    return;
  }
  // Every generator attached, opened on the prober, named in bus order.
  std::vector<Probed> found;
  std::string failure;
  s.prober.RunAndWait([&] {
    try {
      for (const UsbDevice& usb : bus.List()) found.push_back(Probe(bus, usb, options));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) log().Event("the USB bus cannot be read: " + failure + "; looking again");
  std::vector<UsbDevice> attached;
  std::vector<std::unique_ptr<device::Generator>> opened;
  for (Probed& p : found) {
    if (!p.generator) {
      s.Unserved(p);
      continue;
    }
    attached.push_back(p.usb);
    opened.push_back(std::move(p.generator));
  }
  std::vector<std::string> why;
  const auto names = device::NamesFor(attached, 0, {}, &why);
  for (const std::string& line : why) log().Event(line);
  for (std::size_t i = 0; i < names.size(); ++i) Serve(names[i], std::move(opened[i]));
  // With none yet, inst0 waits for the first to come.
  if (names.empty()) {
    auto instrument = s.NewInstrument("", "inst0");
    instrument->Await();
    log().Event("inst0: no generator yet: looking for one");
    Add({0, {}, false}, std::move(instrument));
  }
}

Server::~Server() = default;

// A new instrument for a generator opened on the prober; found again by its path after an unplug
// when its serial does not name it.
void Server::Serve(const device::InstrumentName& name, std::unique_ptr<device::Generator> generator) {
  Impl& s = *impl_;
  auto instrument = s.NewInstrument("", name.Inst());
  if (!name.bySerial) generator->ReopenByPath();
  instrument->Adopt(std::move(generator));
  Add(name, std::move(instrument));
}

// The serials that name an instrument already.
std::vector<std::string> Server::Serials() const {
  std::vector<std::string> serials;
  for (const auto& served : impl_->served)
    if (served->Name().bySerial) serials.push_back(served->Name().usb.serial);
  return serials;
}

void Server::Add(const device::InstrumentName& name, std::unique_ptr<Instrument> instrument) {
  Impl& s = *impl_;
  auto served = std::make_unique<Served>(name, std::move(instrument));
  Served& it = *served;
  s.served.push_back(std::move(served));
  for (const auto& added : s.added) added(it);
  if (s.running) LogResources(it);
}

void Server::LogResources(const Served& served) {
  std::string text;
  for (const std::string& resource : ResourceStrings(served, Host())) text += (text.empty() ? "" : ", ") + resource;
  log().Event(served.Name().Text() + ": " + text);
}

// Every ScanInterval: a generator new to the bus becomes an instrument, numbered after the
// last; one coming back is left to its instrument, which looks for it itself.
void Server::Scan() {
  Impl& s = *impl_;
  if (!s.options.devices.empty() || s.stopped) return;
  s.scan.expires_after(ScanInterval);
  s.scan.async_wait([this](const std::error_code& error) {
    Impl& s = *impl_;
    if (error || s.stopped) return;
    s.prober.Submit([this] {
      Impl& s = *impl_;
      std::vector<UsbDevice> listed;
      try {
        listed = s.bus.List();
      } catch (...) {
        // The library itself is missing: nothing new to serve.
      }
      asio::post(s.io, [this, listed] {
        Impl& s = *impl_;
        if (s.stopped) return;
        const auto gone = [&listed](const std::string& path) {
          return std::none_of(listed.begin(), listed.end(), [&path](const UsbDevice& d) { return d.path == path; });
        };
        std::erase_if(s.unserved, [&gone](const auto& entry) { return gone(entry.first); });
        std::erase_if(s.foreign, gone);
        std::vector<UsbDevice> fresh;
        for (const UsbDevice& usb : listed)
          if (!s.Known(usb) && !s.foreign.contains(usb.path)) fresh.push_back(usb);
        if (fresh.empty()) return Scan();
        s.prober.Submit([this, fresh] {
          auto found = std::make_shared<std::vector<Probed>>();
          for (const UsbDevice& usb : fresh) found->push_back(Probe(impl_->bus, usb, impl_->options));
          asio::post(impl_->io, [this, found] {
            for (Probed& p : *found) Adopt(p);
            Scan();
          });
        });
      });
    });
  });
}

void Server::Adopt(Probed& p) {
  Impl& s = *impl_;
  if (s.stopped) return;
  if (!p.generator) return s.Unserved(p);
  s.unserved.erase(p.usb.path);
  if (s.AwayWith(p.usb)) return;  // the probe's handle goes with it, and the instrument's search opens it
  std::vector<std::string> why;
  // inst0 waiting for its first generator takes it; any other is the next.
  Served* waiting = nullptr;
  for (auto& served : s.served)
    if (!served->instrument().Bound()) waiting = served.get();
  const device::InstrumentName name =
      device::NamesFor({p.usb}, waiting ? waiting->Name().number : s.served.size(), Serials(), &why).front();
  for (const std::string& line : why) log().Event(line);
  log().Event(name.Text() + " appeared");
  if (!waiting) return Serve(name, std::move(p.generator));
  waiting->name_ = name;
  if (!name.bySerial) p.generator->ReopenByPath();
  waiting->instrument().Adopt(std::move(p.generator));
  LogResources(*waiting);
}

asio::io_context& Server::io() { return impl_->io; }
net::ServerLog& Server::log() { return impl_->log; }
net::Kit& Server::kit() { return impl_->kit; }
const ServerOptions& Server::options() const { return impl_->options; }
asio::ip::address Server::Address() const { return impl_->access.Address(); }
void Server::AtStop(std::function<void()> close) { impl_->stops.push_back(std::move(close)); }
const std::vector<std::unique_ptr<Served>>& Server::Instruments() const { return impl_->served; }

Served* Server::Find(std::string_view device) const {
  Served* found = nullptr;
  for (const auto& served : impl_->served)
    if (served->Name().Names(device) && (!found || (!found->instrument().Present() && served->instrument().Present())))
      found = served.get();
  return found;
}

void Server::OnServed(std::function<void(Served&)> added) {
  for (const auto& served : impl_->served) added(*served);
  impl_->added.push_back(std::move(added));
}

void Server::Offer(device::Transports transports) {
  impl_->offered.vxi11 = impl_->offered.vxi11 || transports.vxi11;
  if (transports.hislip != 0) impl_->offered.hislip = transports.hislip;
}

std::string Server::Host() const { return impl_->access.Host(); }

std::vector<std::string> Server::ResourceStrings(const Served& served, const std::string& host) const {
  return device::ResourceStrings(served.Name(), host, impl_->offered, served.RawPort());
}

void Server::Run() {
  Impl& s = *impl_;
  s.running = true;
  for (const auto& served : s.served) LogResources(*served);
  Scan();
  s.signals.async_wait([this](const std::error_code& error, int signal) {
    if (error) return;
    Impl& s = *impl_;
    const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
    s.log.Event(std::string("stopping on ") + name);
    s.stopped = true;
    s.scan.cancel();
    s.prober.DropPending();
    // Every transport's sessions first, with all they still had to do: nothing of theirs runs
    // after this; then the generators.
    for (const auto& stop : s.stops) stop();
    for (const auto& served : s.served) served->instrument().Shutdown();
    s.io.stop();
  });
  // A handler that throws unwinds out of run(); the loop is logged and run again, so that no
  // input ends the server.
  for (;;) {
    try {
      s.io.run();
      return;
    } catch (const std::exception& e) {
      s.log.Event(std::string("internal error, the server goes on: ") + e.what());
    } catch (...) {
      s.log.Event("internal error, the server goes on");
    }
  }
}

}  // namespace ondix::scpi
