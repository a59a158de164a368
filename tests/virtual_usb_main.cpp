// Test main for tests over the virtual generator: libusb in this process must run under
// umockdev's preload to see the emulated device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "sim/usb_emulation.h"
#include "virtual_generator.h"

int main(int argc, char** argv) {
  std::string error;
  if (!ondix::sim::RunUnderUmockdevPreload(argv, error)) {
    std::cerr << error << '\n';
    return 1;
  }
  if (std::getenv(ondix::testing::AccessProbeVariable) != nullptr) return ondix::testing::AccessProbe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
