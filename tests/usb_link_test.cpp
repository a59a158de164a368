#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_pipes.h"
#include "link/libusb_pipes.h"
#include "link/usb_link.h"

namespace ondix {
namespace {

using ::testing::ElementsAre;
using testing::FakePipes;
using ::testing::IsEmpty;

class UsbLinkTest : public ::testing::Test {
 protected:
  ExchangeStatus Exchange(std::uint32_t requested = 4) {
    answerLength = requested;
    send = {0x02, 0xC1};
    return link.ExchangePacket(send, 2, answer, answerLength, 150, 160);
  }
  void OpenAndForget() {
    link.OpenUsbLink();
    pipes.calls.clear();
  }

  FakePipes pipes;
  UsbLink link{pipes};
  PacketBuffer send{}, answer{};
  std::uint32_t answerLength = 0;
};

TEST_F(UsbLinkTest, OpensBothPipesOnEndpointOne) {
  link.OpenUsbLink();
  EXPECT_THAT(pipes.calls,
              ElementsAre("load", "open vid_04d8&pid_000c \\MCHP_EP1 0", "open vid_04d8&pid_000c \\MCHP_EP1 1"));
  EXPECT_TRUE(link.IsOpen());
  EXPECT_EQ(link.OutPipe, 10u);
  EXPECT_EQ(link.InPipe, 11u);
}

TEST_F(UsbLinkTest, AClosedLinkFailsEveryExchangeWithoutACall) {
  struct Case {
    const char* what;
    bool loads;
    Pipe out, in;
  };
  const Case cases[] = {
      {"library or an entry point missing", false, 10, 11},
      {"device absent", true, InvalidPipe, InvalidPipe},
      {"only the write pipe opens", true, 10, InvalidPipe},
      {"only the read pipe opens", true, InvalidPipe, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePipes fake;
    fake.loads = c.loads;
    fake.opens[0] = c.out;
    fake.opens[1] = c.in;
    UsbLink closed(fake);
    closed.OpenUsbLink();
    if (!c.loads) {
      EXPECT_THAT(fake.calls, ElementsAre("load"));
    }
    fake.calls.clear();
    answer[0] = 0x5A;
    answerLength = 4;
    EXPECT_EQ(closed.ExchangePacket(send, 2, answer, answerLength, 150, 150), ExchangeFailed);
    EXPECT_EQ(answerLength, 4u) << "left as it was";
    EXPECT_EQ(answer[0], 0x5A);
    closed.OpenUsbLink();  // never reopened
    EXPECT_THAT(fake.calls, IsEmpty()) << "the pipe that did open is neither used nor closed";
  }
}

TEST_F(UsbLinkTest, StatusFollowsTheCountRead) {
  struct Case {
    std::uint32_t requested, received;
    ExchangeStatus status;
  };
  const Case cases[] = {{4, 4, ExchangeComplete}, {4, 1, ExchangeShort},    {4, 0, ExchangeShort},
                        {4, 5, ExchangeFailed},   {2, 2, ExchangeComplete}, {0, 0, ExchangeComplete}};
  OpenAndForget();
  for (const auto& c : cases) {
    pipes.reads.push_back({true, c.received});
    EXPECT_EQ(Exchange(c.requested), c.status) << c.requested << " asked, " << c.received << " read";
    EXPECT_EQ(answerLength, c.received);
  }
}

TEST_F(UsbLinkTest, WritesThePacketThenReadsWithTheirTimeouts) {
  OpenAndForget();
  Exchange();
  EXPECT_THAT(pipes.calls, ElementsAre("write 10 2 150", "read 11 4 160"));
  EXPECT_THAT(pipes.written, ElementsAre(ElementsAre(0x02, 0xC1))) << "the packet's own bytes, and only them";
}

TEST_F(UsbLinkTest, NeverReadsMoreThanTheAnswerBufferHolds) {
  OpenAndForget();
  pipes.reads.push_back({true, 64});
  EXPECT_EQ(Exchange(1000), ExchangeComplete);
  EXPECT_THAT(pipes.calls, ElementsAre("write 10 2 150", "read 11 64 160"));
}

TEST_F(UsbLinkTest, AVanishedDeviceClosesBothPipesForGood) {
  for (const bool onWrite : {true, false}) {
    SCOPED_TRACE(onWrite ? "write fails" : "read fails");
    FakePipes fake;
    UsbLink gone(fake);
    gone.OpenUsbLink();
    (onWrite ? fake.writes : fake.reads).push_back({false, 0, PipeError::InvalidHandle});
    fake.calls.clear();
    answerLength = 4;
    EXPECT_EQ(gone.ExchangePacket(send, 2, answer, answerLength, 150, 150), ExchangeFailed);
    EXPECT_EQ(fake.calls.back(), "close 11");
    EXPECT_EQ(fake.calls.end()[-2], "close 10") << "OutPipe first";
    EXPECT_FALSE(gone.IsOpen());
    fake.calls.clear();
    EXPECT_EQ(gone.ExchangePacket(send, 2, answer, answerLength, 150, 150), ExchangeFailed);
    EXPECT_THAT(fake.calls, IsEmpty());
  }
}

TEST_F(UsbLinkTest, OtherErrorsKeepThePipesOpen) {
  OpenAndForget();
  const PipeError errors[] = {PipeError::Timeout, PipeError::Other, PipeError::AccessDenied};
  for (const PipeError error : errors) {
    pipes.reads.push_back({false, 0, error});
    EXPECT_EQ(Exchange(), ExchangeFailed);
    pipes.writes.push_back({false, 0, error});
    EXPECT_EQ(Exchange(), ExchangeFailed);
  }
  EXPECT_TRUE(link.IsOpen());
  pipes.calls.clear();
  EXPECT_EQ(Exchange(), ExchangeComplete);
  EXPECT_THAT(pipes.calls, ElementsAre("write 10 2 150", "read 11 4 160"));
}

TEST_F(UsbLinkTest, KeepsWhyItIsClosedOrWhyTheLastExchangeFailed) {
  struct Case {
    PipeError openError;
    LinkCause cause;
  };
  const Case opens[] = {{PipeError::AccessDenied, LinkCause::AccessDenied},
                        {PipeError::Busy, LinkCause::Busy},
                        {PipeError::NotFound, LinkCause::NoGenerator}};
  for (const auto& c : opens) {
    FakePipes closed;
    closed.opens[0] = closed.opens[1] = InvalidPipe;
    closed.openError = c.openError;
    UsbLink none(closed);
    none.OpenUsbLink();
    EXPECT_EQ(none.LastDiagnosis(), (Diagnosis{c.cause, "fake_call", "FAKE_ERROR", 0}));
  }
  FakePipes missing;
  missing.loads = false;
  UsbLink unloaded(missing);
  unloaded.OpenUsbLink();
  EXPECT_EQ(unloaded.LastDiagnosis().cause, LinkCause::NoLibrary);

  OpenAndForget();
  EXPECT_EQ(link.LastDiagnosis().cause, LinkCause::None);
  const Case exchanges[] = {{PipeError::Timeout, LinkCause::NoAnswer},
                            {PipeError::Overflow, LinkCause::BadAnswer},
                            {PipeError::InvalidHandle, LinkCause::Unplugged}};
  for (const auto& c : exchanges) {
    pipes.reads.push_back({false, 0, c.openError});
    EXPECT_EQ(Exchange(), ExchangeFailed);
    EXPECT_EQ(link.LastDiagnosis().cause, c.cause);
    if (link.IsOpen()) {
      EXPECT_EQ(Exchange(), ExchangeComplete);
      EXPECT_EQ(link.LastDiagnosis().cause, LinkCause::None) << "a good exchange clears it";
    }
  }
  EXPECT_EQ(Exchange(), ExchangeFailed);
  EXPECT_EQ(link.LastDiagnosis().cause, LinkCause::Unplugged) << "kept while the link is closed";
}

TEST(LibusbPipes, ParsesTheSelectorAndTheEndpointName) {
  std::uint16_t vendor = 0, product = 0;
  EXPECT_TRUE(ParseDeviceSelector("vid_04d8&pid_000c", vendor, product));
  EXPECT_EQ(vendor, 0x04D8);
  EXPECT_EQ(product, 0x000C);
  for (const char* bad : {"vid_04d8", "vid_04d8&pid_000c&mi_00", "vid_4d8&pid_00c", "pid_000c&vid_04d8", ""})
    EXPECT_FALSE(ParseDeviceSelector(bad, vendor, product)) << bad;

  std::uint8_t number = 0;
  EXPECT_TRUE(ParseEndpointName("\\MCHP_EP1", number));
  EXPECT_EQ(number, 1);
  EXPECT_TRUE(ParseEndpointName("\\MCHP_EP15", number));
  EXPECT_EQ(number, 15);
  for (const char* bad : {"MCHP_EP1", "\\MCHP_EP", "\\MCHP_EP16", "\\MCHP_EP1x", "\\mchp_ep1"})
    EXPECT_FALSE(ParseEndpointName(bad, number)) << bad;
}

// A library that is not there, and a real one without libusb's entry points.
TEST(LibusbPipes, AMissingLibraryOrEntryPointLeavesTheLinkClosed) {
#ifdef _WIN32
  for (const char* soname : {"libusb-missing.dll", "kernel32.dll"}) {
#else
  for (const char* soname : {"libusb-missing.so.0", "libm.so.6"}) {
#endif
    LibusbPipes pipes(soname);
    UsbLink link(pipes);
    link.OpenUsbLink();
    EXPECT_FALSE(link.IsOpen()) << soname;
    EXPECT_EQ(link.LastDiagnosis().cause, LinkCause::NoLibrary) << soname;
    EXPECT_EQ(pipes.Open(DeviceSelector, EndpointName, PipeWrite), InvalidPipe);
  }
}

}  // namespace
}  // namespace ondix
