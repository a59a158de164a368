#include "discovery/dns_sd.h"

namespace ondix::discovery {

// Builds the DNS-SD service list and TXT records from Announced. ServicesOf keeps, in a fixed
// order, each service whose port is not 0.
std::vector<Service> ServicesOf(const Announced& a) {
  std::vector<Service> services;
  for (const Service& s :
       {Service{"_lxi._tcp", a.http}, Service{"_http._tcp", a.http}, Service{"_vxi-11._tcp", a.vxi11},
        Service{"_hislip._tcp", a.hislip}, Service{"_scpi-raw._tcp", a.raw}})
    if (s.port != 0) services.push_back(s);
  return services;
}

// LXI's DNS-SD records, which the identification document and *IDN? agree with.
std::vector<std::string> TxtRecordsOf(const Announced& a) {
  // Without a serial the record carries "0".
  return {"txtvers=1", "Manufacturer=Ondix", "Model=Ondix-1", "SerialNumber=" + (a.serial.empty() ? "0" : a.serial),
          "FirmwareVersion=" + a.version};
}

}  // namespace ondix::discovery
