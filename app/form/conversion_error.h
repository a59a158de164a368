// The window's own error: a typed text that is not an integer. The message box shows every error
// as it is, with a full stop.
#pragma once

#include <string>

#include "protocol/error.h"

namespace ondix {

class ConversionError : public Error {
 public:
  explicit ConversionError(const std::string& text)
      : Error(ErrorCategory::Usage, "'" + text + "' is not a valid integer value", Fault::NotANumber) {}
};

// The message as the error display shows it: a full stop is added when it is not empty and its
// last byte sorts after '.'.
inline std::string WithFullStop(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  return message;
}

}  // namespace ondix
