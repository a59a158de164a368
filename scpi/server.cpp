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
#include "scpi/hotplug_prober.h"
#include "scpi/instrument.h"
#include "scpi/session.h"

namespace ondix::scpi {

struct Server::Impl {
  Impl(const ServerOptions& o, device::Bus& b)
      : options(o),
        bus(b),
        log(o.verbose),
        access(o.listen, o.allow),
        kit{io, log, access, o.idleTimeout},
        signals(io, SIGINT, SIGTERM),
        prober(io, b, o.timeouts, o.force, registry, log) {}
  ServerOptions options;
  device::Bus& bus;
  asio::io_context io;
  net::ServerLog log;
  net::Access access;
  net::Kit kit;
  asio::signal_set signals;
  bool running = false, stopped = false;
  device::Transports offered;
  Registry registry;
  std::vector<std::function<void()>> stops;
  HotplugProber prober;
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
      const std::size_t number = s.registry.Count();
      auto instrument = NewInstrument(choice, "inst" + std::to_string(number));
      instrument->Start();
      device::InstrumentName name{number, {choice, {}}, false};
      std::vector<std::string> why;
      if (instrument->Present())
        name = device::NamesFor({instrument->State().usb}, number, s.registry.Serials(), &why).front();
      for (const std::string& line : why) log().Event(line);
      Add(name, std::move(instrument));
    }
    return;
  }
  // Every generator attached, opened on the prober, named in bus order.
  std::vector<UsbDevice> attached;
  std::vector<std::unique_ptr<device::Generator>> opened;
  for (Probed& p : s.prober.Attached()) {
    attached.push_back(p.usb);
    opened.push_back(std::move(p.generator));
  }
  std::vector<std::string> why;
  const auto names = device::NamesFor(attached, 0, {}, &why);
  for (const std::string& line : why) log().Event(line);
  for (std::size_t i = 0; i < names.size(); ++i) Serve(names[i], std::move(opened[i]));
  // With none yet, inst0 waits for the first to come.
  if (names.empty()) {
    auto instrument = NewInstrument("", "inst0");
    instrument->Await();
    log().Event("inst0: no generator yet: looking for one");
    Add({0, {}, false}, std::move(instrument));
  }
}

Server::~Server() = default;

// An instrument of this server, not yet started, awaiting or adopting.
std::unique_ptr<Instrument> Server::NewInstrument(const std::string& choice, const std::string& name) {
  Impl& s = *impl_;
  auto instrument = std::make_unique<Instrument>(s.io, s.bus, choice, s.options.timeouts, s.log, name, s.options.force);
  instrument->UseCalibrations(&s.options.calibrations);
  instrument->UseCorrectionPolicy(s.options.allowCalibration ? Instrument::CorrectionPolicy::LockHolder
                                                             : Instrument::CorrectionPolicy::Refused);
  return instrument;
}

// A new instrument for a generator opened on the prober; found again by its path after an unplug
// when its serial does not name it.
void Server::Serve(const device::InstrumentName& name, std::unique_ptr<device::Generator> generator) {
  auto instrument = NewInstrument("", name.Inst());
  if (!name.bySerial) generator->ReopenByPath();
  instrument->Adopt(std::move(generator));
  Add(name, std::move(instrument));
}

void Server::Add(const device::InstrumentName& name, std::unique_ptr<Instrument> instrument) {
  scpi::Served& it = impl_->registry.Add(name, std::move(instrument));
  if (impl_->running) LogResources(it);
}

void Server::LogResources(const scpi::Served& served) {
  std::string text;
  for (const std::string& resource : ResourceStrings(served, Host())) text += (text.empty() ? "" : ", ") + resource;
  log().Event(served.Name().Text() + ": " + text);
}

// A generator new to the bus becomes an instrument, numbered after the last, unless inst0 still
// waits for its first.
void Server::Adopt(Probed& p) {
  Impl& s = *impl_;
  if (s.stopped) return;
  if (!p.generator) return s.prober.Unserved(p);
  s.prober.Served(p.usb.path);
  if (s.registry.AwayWith(p.usb)) return;  // the probe's handle goes with it, and the instrument's search opens it
  std::vector<std::string> why;
  scpi::Served* waiting = s.registry.Waiting();
  const device::InstrumentName name =
      device::NamesFor({p.usb}, waiting ? waiting->Name().number : s.registry.Count(), s.registry.Serials(), &why)
          .front();
  for (const std::string& line : why) log().Event(line);
  log().Event(name.Text() + " appeared");
  if (!waiting) return Serve(name, std::move(p.generator));
  s.registry.Rename(*waiting, name);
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
const Registry& Server::Registered() const { return impl_->registry; }
void Server::OnServed(std::function<void(scpi::Served&)> added) { impl_->registry.OnServed(std::move(added)); }

void Server::Offer(device::Transports transports) {
  impl_->offered.vxi11 = impl_->offered.vxi11 || transports.vxi11;
  if (transports.hislip != 0) impl_->offered.hislip = transports.hislip;
}

std::string Server::Host() const { return impl_->access.Host(); }

std::vector<std::string> Server::ResourceStrings(const scpi::Served& served, const std::string& host) const {
  return device::ResourceStrings(served.Name(), host, impl_->offered, served.RawPort());
}

void Server::Stop() {
  asio::post(impl_->io, [this] { Stopping("stopping"); });
}

void Server::Stopping(const std::string& why) {
  Impl& s = *impl_;
  if (std::exchange(s.stopped, true)) return;
  s.log.Event(why);
  s.signals.cancel();
  s.prober.Stop();
  // Every transport's sessions first, with all they still had to do: nothing of theirs runs
  // after this; then the generators.
  for (const auto& stop : s.stops) stop();
  for (const auto& served : s.registry.All()) served->instrument().Shutdown();
  s.io.stop();
}

void Server::Run() {
  Impl& s = *impl_;
  s.running = true;
  for (const auto& served : s.registry.All()) LogResources(*served);
  if (s.options.devices.empty()) s.prober.Start([this](Probed& p) { Adopt(p); });
  s.signals.async_wait([this](const std::error_code& error, int signal) {
    if (error) return;
    const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
    Stopping(std::string("stopping on ") + name);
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
