// The instrument announced by DNS-SD, as LXI has it: _lxi._tcp, _vxi-11._tcp, _scpi-raw._tcp and
// _http._tcp, through the Avahi daemon when it runs. Without it, or without Avahi in the build,
// the server runs on and says so once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ondix::scpi {
class ServerLog;
}

namespace ondix::vxi11 {

struct Announced {
  std::string name;          // the instance name, "Ondix-1 SN-7 on bench-3"
  std::uint16_t raw = 0;     // the raw SCPI socket's port
  std::uint16_t vxi11 = 0;   // the portmapper's, 0 without VXI-11
  std::uint16_t http = 0;    // the web page's, 0 without it
};

class DnsSd {
 public:
  DnsSd(const Announced& services, scpi::ServerLog& log);
  ~DnsSd();  // the announcement withdrawn

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::vxi11
