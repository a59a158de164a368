#include <signal.h>

#include <cerrno>
#include <ctime>

#include "cli/interrupt.h"

namespace ondix::cli {

namespace {

sigset_t Caught() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

sigset_t saved;
int raised = 0;

}  // namespace

// The signals are blocked and taken with sigtimedwait, so one that comes during an exchange
// waits, pending, for the next wait, and none is lost.
Interrupt::Interrupt() {
  const sigset_t set = Caught();
  sigprocmask(SIG_BLOCK, &set, &saved);
  raised = 0;
}

// A second Ctrl+C, or the same signal passed on by a parent such as ondix1-virtual, has already
// done its work: taken here, it cannot kill the program once the mask is back.
Interrupt::~Interrupt() {
  Finished();
  const sigset_t set = Caught();
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {}
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void Interrupt::Finished() {}

int Interrupt::Signal() const { return raised; }

bool Interrupt::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  const sigset_t set = Caught();
  while (raised == 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(nanos > 0 ? nanos / 1000000000 : 0),
                        static_cast<long>(nanos > 0 ? nanos % 1000000000 : 0)};
    const int signal = sigtimedwait(&set, nullptr, &wait);
    if (signal > 0)
      raised = signal;
    else if (errno == EAGAIN)
      return true;  // the deadline came
  }
  return false;
}

}  // namespace ondix::cli
