/*
 * Gives each error its SCPI number. The table, the texts and the enum all come from the
 * ONDIX_SCPI_ERRORS list. ScpiErrorOf turns any Error of the program into one ScpiError, and
 * CategoryOf goes back from a number to a category. A session's ErrorQueue keeps ScpiErrors as
 * they come and hands them out oldest first, as text in the form SYSTem:ERRor? answers.
 */
#include "scpi/errors.h"

#include "protocol/diagnosis.h"

namespace ondix::scpi {

// The array is static, so the span stays valid for the program's whole life, and its rows keep the
// order of the list.
std::span<const ErrorRow> ErrorTable() {
  static constexpr ErrorRow rows[] = {
#define ONDIX_SCPI_ERROR_ROW(name, code, text, when) {code, text, when},
      ONDIX_SCPI_ERRORS(ONDIX_SCPI_ERROR_ROW)
#undef ONDIX_SCPI_ERROR_ROW
  };
  return rows;
}

const char* ErrorText(int code) {
  if (code == NoError) return "No error";
  for (const ErrorRow& row : ErrorTable())
    if (row.code == code) return row.text;
  // A code that is in no row still gets a text, so an answer is never left without one.
  return "Error";
}

// The category is taken from the code, so passing a ScpiError back through ScpiErrorOf gives the
// same number.
ScpiError::ScpiError(int c, std::string i) : Error(CategoryOf(c), i), code(c), info(std::move(i)) {}

ScpiError ScpiErrorOf(const Error& error) {
  if (const auto* numbered = dynamic_cast<const ScpiError*>(&error)) return *numbered;
  const std::string info = error.what();
  switch (error.Category()) {
    case ErrorCategory::OutOfRange: return {DataOutOfRange, info};
    case ErrorCategory::Device: {
      const LinkCause cause = error.Why().cause;
      // Example: a Device error whose cause is UnknownModel becomes -241, and one whose cause does
      // not mean missing becomes -240.
      return {MeansMissing(cause) || cause == LinkCause::UnknownModel ? HardwareMissing : HardwareError, info};
    }
    case ErrorCategory::Internal: return {DeviceSpecificError, info};
    case ErrorCategory::Usage: break;
  }
  // Usage errors are numbered by their fault; Choice and General fall through to -200.
  switch (error.Kind()) {
    // Only decimal data gets this far (commands.cpp tells the other kinds apart): a malformed number.
    case Fault::NotANumber: return {SyntaxError, info};
    case Fault::BadUnit: return {InvalidSuffix, info};
    case Fault::TooManyDigits: return {TooManyDigits, info};
    case Fault::ExponentTooLarge: return {ExponentTooLarge, info};
    case Fault::IllegalValue: return {IllegalParameterValue, info};
    case Fault::Conflict: return {SettingsConflict, info};
    case Fault::Choice:
    case Fault::General: break;
  }
  return {ExecutionError, info};
}

ErrorCategory CategoryOf(int code) {
  if (code == HardwareError || code == HardwareMissing) return ErrorCategory::Device;
  if (code == DataOutOfRange) return ErrorCategory::OutOfRange;
  if (code == DeviceSpecificError) return ErrorCategory::Internal;
  return ErrorCategory::Usage;
}

std::uint8_t EventBitOf(int code) {
  if (code <= -100 && code > -200) return 0x20;  // command error
  if (code <= -200 && code > -300) return 0x10;  // execution error
  if (code <= -300 && code > -400) return 0x08;  // device-dependent error
  if (code <= -400 && code > -500) return 0x04;  // query error
  return 0;
}

void ErrorQueue::Push(const ScpiError& error) {
  if (errors_.size() < Capacity) {
    errors_.push_back(error);
  } else {
    // The last slot is overwritten, so the count stays at Capacity and a reader meets the overflow
    // only after the older errors.
    errors_.back() = {QueueOverflow, {}};
  }
}

std::string ErrorQueue::Pop() {
  if (errors_.empty()) return ErrorText(ScpiError{NoError, {}});
  const ScpiError error = errors_.front();
  errors_.pop_front();
  return ErrorText(error);
}

std::string ErrorText(const ScpiError& error) {
  std::string text = std::to_string(error.code) + ",\"" + ErrorText(error.code);
  if (!error.info.empty()) text += ';';
  // The text is a string response: a quote in it would end it early, and it stays one line.
  for (char c : error.info) text += c == '"' ? '\'' : (c < 0x20 || c == 0x7F) ? ' ' : c;
  text += '"';
  return text;
}

}  // namespace ondix::scpi
