// The instrument announced by DNS-SD, as LXI has it: _lxi._tcp, _http._tcp, _vxi-11._tcp,
// _hislip._tcp and _scpi-raw._tcp, each with the TXT records VISA browsers read, through the Avahi
// daemon when it runs. Avahi's client library is loaded only here, at run time, as libusb is: the
// other commands load nothing they do not use, and without the library or the daemon the server
// runs on and says so once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondix::net {
class ServerLog;
}  // namespace ondix::net

namespace ondix::discovery {

struct Announced {
  std::string name;          // the instance name, "Ondix-1 SN-7 on bench-3"
  std::string serial;        // the generator's, empty without one
  std::string version;       // the program's, as *IDN? gives it
  std::uint16_t raw = 0;     // the raw SCPI socket's port
  std::uint16_t vxi11 = 0;   // the portmapper's, 0 without VXI-11
  std::uint16_t hislip = 0;  // 0 without HiSLIP
  std::uint16_t http = 0;    // the web page's, 0 without it
};

struct Service {
  std::string type;  // "_hislip._tcp"
  std::uint16_t port;
};
// The services announced, and the TXT records each carries ("key=value").
std::vector<Service> ServicesOf(const Announced& announced);
std::vector<std::string> TxtRecordsOf(const Announced& announced);

class DnsSd {
 public:
  DnsSd(const Announced& services, net::ServerLog& log);
  ~DnsSd();  // the announcement withdrawn

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::discovery
