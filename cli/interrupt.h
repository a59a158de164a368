// Ctrl+C and SIGTERM (on Windows, Ctrl+C, Ctrl+Break and closing the console) while a long
// command runs: caught for the life of this object, and waited for together with a deadline.
#pragma once

#include <chrono>

namespace ondix::cli {

class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Waits until `deadline`; false, at once, when interrupted before or meanwhile.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
};

}  // namespace ondix::cli
