// The program's one error model: every error it raises is an Error of one category, and each
// front end maps the categories once (exit status, SCPI error code, message box).
#pragma once

#include <stdexcept>
#include <string>

#include "protocol/link.h"

namespace ondix {

enum class ErrorCategory {
  Usage,       // the request itself is wrong: a text that is no value, a choice that names none
  OutOfRange,  // a value the generator cannot take
  Device,      // the generator cannot do it now; the diagnosis says why
  Internal,    // a fault of the program
};

// Finer than the category, for a front end that tells more (SCPI's numbered errors).
enum class Fault {
  General,
  NotANumber,        // no number where one was wanted
  BadUnit,           // a number with a unit that is none of those allowed
  TooManyDigits,     // more digits than any value needs
  ExponentTooLarge,  // a power of ten far beyond any value
  IllegalValue,      // a word that is none of the choices
  Conflict,          // settings that cannot be carried out together
  Choice,            // several generators are attached and none was chosen
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCategory category, const std::string& message, Fault fault = Fault::General, Diagnosis diagnosis = {})
      : std::runtime_error(message), category_(category), fault_(fault), diagnosis_(std::move(diagnosis)) {}

  ErrorCategory Category() const { return category_; }
  Fault Kind() const { return fault_; }
  const Diagnosis& Why() const { return diagnosis_; }

 private:
  ErrorCategory category_;
  Fault fault_;
  Diagnosis diagnosis_;
};

// The same error with more said about where it came from: its category, fault and diagnosis kept.
inline Error Reworded(const Error& e, const std::string& message) {
  return Error(e.Category(), message, e.Kind(), e.Why());
}

inline Error UsageError(const std::string& message, Fault fault = Fault::General) {
  return Error(ErrorCategory::Usage, message, fault);
}
inline Error RangeError(const std::string& message) { return Error(ErrorCategory::OutOfRange, message); }

// The generator cannot do what was asked: the message is the diagnosis described, unless given.
Error DeviceError(const Diagnosis& why);
Error DeviceError(const Diagnosis& why, const std::string& message);

}  // namespace ondix
