// The program's errors: each is shown to the user by the error display, message as is.
#pragma once

#include <stdexcept>
#include <string>

namespace ondix {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not an integer.
class ConversionError : public Error {
 public:
  explicit ConversionError(const std::string& text)
      : Error("'" + text + "' is not a valid integer value") {}
};

// An integer the generator cannot be set to.
class RangeError : public Error {
 public:
  RangeError(const std::string& text, long long highest)
      : Error("'" + text + "' is outside the range 0 to " + std::to_string(highest) + " Hz") {}
};

// The message as the error display shows it: a full stop is added when it is not empty and its
// last byte sorts after '.'.
inline std::string WithFullStop(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  return message;
}

}  // namespace ondix
