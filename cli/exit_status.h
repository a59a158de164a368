// ondix1ctl's exit statuses: each error category maps to one, here and nowhere else. The manual
// page lists them.
#pragma once

#include "protocol/error.h"

namespace ondix::cli {

enum ExitStatus : int {
  Success = 0,
  DeviceProblem = 1,     // the generator cannot do it: missing, held, lost, silent, not an Ondix-1
  UsageProblem = 2,      // a bad option, value or choice, or a value out of range
  InternalProblem = 70,  // a fault of ondix1ctl itself (EX_SOFTWARE)
  OutputProblem = 74,    // what it printed could not be written: a closed pipe, a full disk (EX_IOERR)
};

constexpr int ExitStatusOf(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Device: return DeviceProblem;
    case ErrorCategory::Usage:
    case ErrorCategory::OutOfRange: return UsageProblem;
    case ErrorCategory::Internal: return InternalProblem;
  }
  return InternalProblem;
}

// A sweep ended by a signal exits as a shell reports a command killed by it: 128 + its number.
constexpr int InterruptedStatus(int signal) { return 128 + signal; }

}  // namespace ondix::cli
