// `ondix1ctl serve`: each generator a SCPI instrument, served by the transports beside this
// server (the raw sockets, VXI-11, HiSLIP, the page). One event loop
// carries out every session's commands; each instrument's exchanges run on its own device
// thread, so that one generator's sweep or slow answer never delays another's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "device/bus.h"
#include "device/sequences.h"
#include "device/served_names.h"
#include "domain/calibration.h"
#include "net/limits.h"
#include "scpi/registry.h"

namespace ondix::scpi {

struct ServerOptions {
  // The generators to serve, by path or serial; none: every one attached, and those plugged in
  // later.
  std::vector<std::string> devices;
  bool force = false;  // serve devices that do not identify as an Ondix-1 too
  device::Timeouts timeouts;
  std::string listen = "127.0.0.1:5025";
  std::vector<std::string> allow;  // networks, besides loopback, that may connect
  bool verbose = false;
  std::string version;
  // A session without a complete message this long gives up its slot; zero: never.
  std::chrono::seconds idleTimeout = net::DefaultIdleTimeout;
  // The generators' clock corrections, each taken when its generator is first found.
  domain::CalibrationTable calibrations;
  // Clients may set a correction (ROSCillator:CORRection), each while it holds the lock: for a
  // calibration station. Otherwise only the administrator's file sets them.
  bool allowCalibration = false;
};

}  // namespace ondix::scpi
namespace ondix::net {
class ServerLog;
struct Kit;
}  // namespace ondix::net
namespace ondix::scpi {
struct Probed;

// The server: one event loop, the instruments, the networks that may connect, and the
// transports that feed their sessions, each a room beside it (the raw sockets, VXI-11, HiSLIP,
// the web page). Without --device it looks at the bus for generators plugged in while it
// runs. Runs until SIGINT, SIGTERM or SIGHUP; then every transport closes its sessions, sweeps
// end, and each output is left at its stored word.
class Server {
 public:
  // Throws Error (Usage) for bad options and when it cannot listen.
  Server(const ServerOptions& options, device::Bus& bus);
  ~Server();

  asio::io_context& io();
  net::ServerLog& log();
  // What the transports share: the loop, the log, who may connect, the idle time-out.
  net::Kit& kit();
  const ServerOptions& options() const;
  // The instruments, by number; one is never taken away while the server runs.
  const std::vector<std::unique_ptr<Served>>& Instruments() const { return Registered().All(); }
  // The instrument a client's device name means, by any of its names (one with its generator
  // present first), or null.
  scpi::Served* Find(std::string_view device) const { return Registered().Find(device); }
  // Runs for each instrument served from now on, and at once for those served already.
  void OnServed(std::function<void(scpi::Served&)> added);
  // A transport tells what it serves, for the resource strings.
  void Offer(device::Transports transports);
  std::vector<std::string> ResourceStrings(const scpi::Served& served, const std::string& host) const;
  // The host the resource strings name by default: the listen address, or the host's name when it
  // is every address.
  std::string Host() const;
  // The address every transport listens on.
  asio::ip::address Address() const;
  // Runs at the stop, before the generator is shut down: a transport closes its sessions.
  void AtStop(std::function<void()> close);
  void Run();
  // From any thread: stops as a signal does, and Run returns.
  void Stop();

 private:
  void Stopping(const std::string& why);
  const Registry& Registered() const;
  std::unique_ptr<Instrument> NewInstrument(const std::string& choice, const std::string& name);
  void Serve(const device::InstrumentName& name, std::unique_ptr<device::Generator> generator);
  void Add(const device::InstrumentName& name, std::unique_ptr<Instrument> instrument);
  void LogResources(const scpi::Served& served);
  void Adopt(Probed& probed);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::scpi
