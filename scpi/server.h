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

class Instrument;
}  // namespace ondix::scpi
namespace ondix::net {
class ServerLog;
struct Kit;
}  // namespace ondix::net
namespace ondix::device {
class Generator;
}  // namespace ondix::device
namespace ondix::scpi {
struct Probed;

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
  friend class Server;  // which renames an instrument that waited for its first generator
  device::InstrumentName name_;
  std::unique_ptr<Instrument> instrument_;
  std::uint16_t rawPort_ = 0;
};

// The server: one event loop, the instruments, the networks that may connect, and the
// transports that feed their sessions, each a room beside it (the raw sockets, VXI-11, HiSLIP,
// the web page). Without --device it looks at the bus for generators plugged in while it
// runs. Runs until SIGINT, SIGTERM or SIGHUP; then every transport closes its sessions, sweeps
// end, and each output is left at its stored word.
class Server {
 public:
  static constexpr auto ScanInterval = std::chrono::milliseconds(400);

  // Throws Error (Usage) for bad options and when it cannot listen.
  Server(const ServerOptions& options, device::Bus& bus);
  ~Server();

  asio::io_context& io();
  net::ServerLog& log();
  // What the transports share: the loop, the log, who may connect, the idle time-out.
  net::Kit& kit();
  const ServerOptions& options() const;
  // The instruments, by number; one is never taken away while the server runs.
  const std::vector<std::unique_ptr<Served>>& Instruments() const;
  // The instrument a client's device name means, by any of its names (one with its generator
  // present first), or null.
  Served* Find(std::string_view device) const;
  // Runs for each instrument served from now on, and at once for those served already.
  void OnServed(std::function<void(Served&)> added);
  // A transport tells what it serves, for the resource strings.
  void Offer(device::Transports transports);
  std::vector<std::string> ResourceStrings(const Served& served, const std::string& host) const;
  // The host the resource strings name by default: the listen address, or the host's name when it
  // is every address.
  std::string Host() const;
  // The address every transport listens on.
  asio::ip::address Address() const;
  // Runs at the stop, before the generator is shut down: a transport closes its sessions.
  void AtStop(std::function<void()> close);
  void Run();

 private:
  void Serve(const device::InstrumentName& name, std::unique_ptr<device::Generator> generator);
  std::vector<std::string> Serials() const;
  void Add(const device::InstrumentName& name, std::unique_ptr<Instrument> instrument);
  void LogResources(const Served& served);
  void Scan();
  void Adopt(Probed& probed);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::scpi
