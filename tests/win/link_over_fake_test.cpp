// The real link and the sequences on Windows, over the stand-in libusb-1.0.dll beside this
// program: what the umockdev emulation shows on Linux.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/form/window_sequences.h"
#include "link/libusb_pipes.h"
#include "link/usb_link.h"
#include "protocol/tuning_word.h"

namespace ondix {
namespace {

// Each test gets its own log file, named in ONDIX_FAKE_USB_LOG, that Bus() reads back to check the
// packets exchanged.
class LinkOverFakeTest : public ::testing::Test {
 protected:
  LinkOverFakeTest() {
    // The test's name in the file name keeps the logs of different tests apart. Removing any old
    // file first means Bus() shows only this test's traffic.
    log = ::testing::TempDir() + "fake-usb-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(log.c_str());
    _putenv_s("ONDIX_FAKE_USB_LOG", log.c_str());
    // ClockIndex is reset both here and in the destructor, so no test starts with a value another
    // test left behind.
    ClockIndex = 0;
  }
  ~LinkOverFakeTest() override {
    ClockIndex = 0;
    std::remove(log.c_str());
  }

  // A link over a generator set up as `setup` says.
  Reading Start(const char* setup) {
    // Each call replaces the pipes and the link, so one test may call Start again with another
    // setup, as EachCauseOfNoLink does.
    _putenv_s("ONDIX_FAKE_USB", setup);
    pipes = std::make_unique<LibusbPipes>();
    link = std::make_unique<UsbLink>(*pipes);
    // ReadDeviceState writes into the fixture's own status and frequency, which the tests then
    // check.
    return ReadDeviceState(*link, status, frequency);
  }

  // Gives the whole log as one string, or an empty one if no log file was written.
  std::string Bus() {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string log;
  std::unique_ptr<LibusbPipes> pipes;
  std::unique_ptr<UsbLink> link;
  std::string status = "0", frequency = "0";
};

TEST_F(LinkOverFakeTest, ReadsAndSetsAGenerator) {
  const Reading reading = Start("model=P,word=38333303");
  EXPECT_EQ(status, "80 MHz");
  EXPECT_EQ(frequency, "1000000");
  // The expected log holds the exchanges of the reading first and then those of the setting, in
  // order, one line per packet.
  ApplyFrequency(*link, reading, "1000000", status);
  EXPECT_EQ(Bus(),
            "host->gen 02 C1\ngen->host 50 00 00 00\nhost->gen 02 51\ngen->host 38 00 00 00\n"
            "host->gen 02 61\ngen->host 33 00 00 00\nhost->gen 02 71\ngen->host 33 00 00 00\n"
            "host->gen 02 81\ngen->host 03 00 00 00\n"
            "host->gen 01 38 33 33 03\ngen->host 01 00 00 00\nhost->gen 03 51 38\ngen->host 03 00 00 00\n"
            "host->gen 03 61 33\ngen->host 03 00 00 00\nhost->gen 03 71 33\ngen->host 03 00 00 00\n"
            "host->gen 03 81 03\ngen->host 03 00 00 00\n");
}

TEST_F(LinkOverFakeTest, LongAnswersReadAsComplete) {
  Start("model=B,word=FF08D703,answer-bytes=64");
  EXPECT_EQ(status, "66 MHz");
  EXPECT_EQ(frequency, "1000000");
}

TEST_F(LinkOverFakeTest, EachCauseOfNoLink) {
  const std::pair<const char*, LinkCause> cases[] = {{"absent", LinkCause::NoGenerator},
                                                     {"busy", LinkCause::Busy},
                                                     {"access-denied", LinkCause::AccessDenied},
                                                     {"lost-after=1", LinkCause::Unplugged},
                                                     {"silent", LinkCause::NoAnswer},
                                                     {"stall-writes", LinkCause::NoAnswer},
                                                     {"model=0x41", LinkCause::UnknownModel}};
  for (const auto& [setup, cause] : cases) {
    // Reset before each case, so that each check sees only what that case's Start wrote.
    status = "0";
    // The setup string goes into the failure message, which names the case that failed.
    EXPECT_EQ(Start(setup).diagnosis.cause, cause) << setup;
    EXPECT_EQ(status, NoLinkText) << setup;
  }
}

}  // namespace
}  // namespace ondix
