// The category of the Error a piece of work throws, so that a test names the one it expects:
// a range error where a usage error is due is a fault too.
#pragma once

#include <optional>

#include "protocol/error.h"

namespace ondix::testing {

template <class Work>
std::optional<ErrorCategory> CategoryThrown(Work&& work) {
  try {
    work();
  } catch (const Error& e) {
    return e.Category();
  }
  return std::nullopt;
}

}  // namespace ondix::testing
