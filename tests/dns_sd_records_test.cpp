// What DNS-SD announces: the services of the transports served, each with LXI's TXT records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/dns_sd.h"

namespace ondix::discovery {
namespace {

using ::testing::ElementsAre;

TEST(DnsSdRecords, EachTransportServedAndOnlyThoseWithTheInstrumentsIdentity) {
  // By the expected services, the ports are, in order, 5025 for the raw socket, 111 for VXI-11,
  // 4880 for HiSLIP and 8080 for HTTP, and both _lxi and _http are announced on the HTTP port.
  Announced a{"Ondix-1 on bench", "SN-7", "1.2.0", 5025, 111, 4880, 8080};
  std::vector<std::string> types;
  for (const Service& s : ServicesOf(a)) types.push_back(s.type + ":" + std::to_string(s.port));
  EXPECT_THAT(types, ElementsAre("_lxi._tcp:8080", "_http._tcp:8080", "_vxi-11._tcp:111", "_hislip._tcp:4880",
                                 "_scpi-raw._tcp:5025"));
  EXPECT_THAT(TxtRecordsOf(a), ElementsAre("txtvers=1", "Manufacturer=Ondix", "Model=Ondix-1", "SerialNumber=SN-7",
                                           "FirmwareVersion=1.2.0"));
  // A port of zero takes its transport's service off the list, so with these three zeroed only the
  // raw socket's service is left.
  a.vxi11 = a.hislip = a.http = 0;
  a.serial.clear();
  EXPECT_EQ(ServicesOf(a).size(), 1u) << "the raw socket alone";
  EXPECT_EQ(TxtRecordsOf(a)[3], "SerialNumber=0") << "as *IDN? names a generator without a serial";
}

}  // namespace
}  // namespace ondix::discovery
