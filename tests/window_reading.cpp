// Prints what the window shows at its start, status and frequency, from the real link: so a
// test can check what another program left in the generator.
#include <iostream>

#include "app/form/window_sequences.h"
#include "link/usb_link.h"

int main() {
  std::string status = "0", frequency = "0";
  ondix::ReadDeviceState(ondix::ProcessLink(), status, frequency);
  std::cout << status << '\n' << frequency << '\n';
  return 0;
}
