#include <gtest/gtest.h>

#include "link/libusb_pipes.h"
#include "link/usb_link.h"
#include "sim/usb_emulation.h"

namespace ondix {
namespace {

TEST(Smoke, Exchange) {
  sim::GeneratorModel model('P');
  sim::UsbEmulation emulation(model);
  LibusbPipes pipes;
  UsbLink link(pipes);
  link.OpenUsbLink();
  ASSERT_TRUE(link.IsOpen());
  PacketBuffer send{}, answer{};
  std::uint32_t length = 4;
  EXPECT_EQ(link.ExchangePacket(send, BuildReadRegPacket(send, RegModel), answer, length, 150, 150), ExchangeComplete);
  EXPECT_EQ(answer[0], 'P');
}

}  // namespace
}  // namespace ondix
