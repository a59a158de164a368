// One server for every generator: the names each instrument is reached by, and which generators
// become instruments.
#include <gtest/gtest.h>

#include "model_bus.h"
#include "raw/raw_socket.h"
#include "scpi/instrument.h"
#include "scpi/server.h"

namespace ondix::scpi {
namespace {

// The third argument is a list of serials that do not name their generator. Of seven devices, only
// SN-7 names by serial: the empty serial, both TWINs, "a b", "inst3" and the listed OLD do not,
// and the last five of them each get one line in why.
TEST(InstrumentNames, ASerialNamesOnlyWhenItIsUniqueAndFitForAResourceString) {
  const std::vector<UsbDevice> attached = {{"1-1", ""},    {"1-2", "SN-7"},  {"1-3", "TWIN"}, {"1-4", "TWIN"},
                                           {"1-5", "a b"}, {"1-6", "inst3"}, {"1-7", "OLD"}};
  std::vector<std::string> why;
  const auto names = device::NamesFor(attached, 0, {"OLD"}, &why);
  const std::vector<bool> bySerial = {false, true, false, false, false, false, false};
  ASSERT_EQ(names.size(), attached.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].number, i);
    EXPECT_EQ(names[i].bySerial, bySerial[i]) << attached[i].path;
  }
  // Each generator with a serial that does not name it is logged, and why.
  ASSERT_EQ(why.size(), 5u);
  EXPECT_NE(why[0].find("another generator has the same serial"), std::string::npos) << why[0];
  EXPECT_NE(why[2].find("cannot stand in a resource string"), std::string::npos) << why[2];
  // The second argument is the first number given, so a lone device after four served becomes
  // inst4.
  EXPECT_EQ(device::NamesFor({{"2-1", "X"}}, 4, {}).front().Inst(), "inst4") << "numbered after those served";
}

TEST(InstrumentNames, EachNameAClientMayGive) {
  const device::InstrumentName first{0, {"1-1", ""}, false}, second{1, {"1-2.4", "SN-7"}, true};
  // Each case is a client's device text, then whether the first instrument answers to it, then
  // whether the second does. Empty, "inst" and "INSTR" mean the first. Names and serials match
  // regardless of case, a USB path names its device, and a prefix such as "1-" or a longer serial
  // such as "SN-77" names neither.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"", true, false},        {"inst", true, false},   {"INSTR", true, false}, {"inst0", true, false},
      {"hislip0", true, false}, {"1-1", true, false},    {"inst1", false, true}, {"Inst1", false, true},
      {"hislip1", false, true}, {"sn-7", false, true},   {"1-2.4", false, true}, {"inst2", false, false},
      {"1-", false, false},     {"SN-77", false, false},
  };
  for (const auto& [device, a, b] : cases) {
    EXPECT_EQ(first.Names(device), a) << device;
    EXPECT_EQ(second.Names(device), b) << device;
  }
  // The host is followed by HiSLIP options and the raw port. The default HiSLIP port 4880 is left
  // out of the string while 4881 is written after a comma, a raw port of 0 yields no SOCKET
  // string, and only the case with the flag set lists the instN string.
  EXPECT_EQ(device::ResourceStrings(second, "lab", {true, 4880}, 5026),
            (std::vector<std::string>{"TCPIP::lab::inst1::INSTR", "TCPIP::lab::SN-7::INSTR",
                                      "TCPIP::lab::hislip1::INSTR", "TCPIP::lab::5026::SOCKET"}));
  EXPECT_EQ(device::ResourceStrings(first, "lab", {false, 4881}, 0),
            (std::vector<std::string>{"TCPIP::lab::hislip0,4881::INSTR"}));
}

// Port 0 on loopback lets the system pick any free port, so tests do not collide.
ServerOptions Loopback() {
  ServerOptions options;
  options.listen = "127.0.0.1:0";
  return options;
}

TEST(Gateway, EveryOndix1IsAnInstrumentAndOtherDevicesAreNot) {
  testing::ModelBus bus;
  // USB paths follow the order of adding, from 1-1 to 1-4. The 0x41 device is not an Ondix-1, and
  // the last two share a serial.
  bus.Add(Model100MHz).Add(0x41, "ODD").Add(Model80MHz, "SN-7").Add(Model100MHz, "SN-7");
  Server server(Loopback(), bus);
  // Constructing raw::Server opens a raw socket for each instrument, after which RawPort is
  // nonzero.
  raw::Server sockets(server, {});
  const auto& all = server.Instruments();
  ASSERT_EQ(all.size(), 3u) << "the device that is not an Ondix-1 is not served";
  EXPECT_EQ(all[0]->Name().usb.path, "1-1");
  EXPECT_EQ(all[1]->Name().usb.path, "1-3");
  EXPECT_EQ(all[2]->Name().usb.path, "1-4");
  EXPECT_EQ(server.Find("INSTR"), all[0].get());
  // Instruments are numbered in the order served, so the skipped 1-2 takes no number and 1-4 is
  // inst2.
  EXPECT_EQ(server.Find("inst2"), all[2].get());
  EXPECT_EQ(server.Find("SN-7"), nullptr) << "a serial two generators share names neither";
  EXPECT_EQ(server.Find("1-4"), all[2].get());
  EXPECT_EQ(server.Find("1-2"), nullptr);
  // Each on its own raw socket.
  EXPECT_NE(all[0]->RawPort(), 0);
  EXPECT_NE(all[0]->RawPort(), all[1]->RawPort());

  ServerOptions forced = Loopback();
  forced.force = true;
  testing::ModelBus odd;
  odd.Add(0x41, "ODD");
  Server served(forced, odd);
  EXPECT_EQ(served.Find("ODD"), served.Instruments().front().get()) << "--force serves it";
}

TEST(Gateway, APortThatCannotBeBoundFailsTheStartAndNamesTheInstrument) {
  testing::ModelBus bus;
  bus.Add(Model100MHz).Add(Model80MHz, "SN-7");
  Server first(Loopback(), bus);
  raw::Server firstSockets(first, {});
  // The port already taken by the first server is requested for sn-7 in the second. Construction
  // must fail with a usage error naming that instrument by number, path and serial.
  const std::uint16_t taken = first.Instruments()[0]->RawPort();
  testing::ModelBus other;
  other.Add(Model100MHz).Add(Model80MHz, "SN-7");
  Server second(Loopback(), other);
  try {
    raw::Server secondSockets(second, {{{"sn-7", taken}}});
    FAIL() << "the port is taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.Category(), ErrorCategory::Usage);
    EXPECT_NE(std::string(e.what()).find("inst1 (1-2, serial SN-7)"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ondix::scpi
