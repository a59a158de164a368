// Test main for tests over the virtual generator: libusb in this process must run under
// umockdev's preload to see the emulated device.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdlib>
#include <iostream>

#include "sim/usb/usb_emulation.h"
#include "virtual_generator.h"

int main(int argc, char** argv) {
  std::string error;
  if (!ondix::sim::RunUnderUmockdevPreload(argv, error)) {
    std::cerr << error << '\n';
    return 1;
  }
  if (std::getenv(ondix::testing::AccessProbeVariable) != nullptr) return ondix::testing::AccessProbe();
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as ondix1-virtual gives its command
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
