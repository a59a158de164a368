// SCPI errors with the standard's numbers and texts, the program's errors mapped to them, and
// the bounded error queue of one session.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>

#include "domain/limits.h"
#include "protocol/error.h"

namespace ondix::scpi {

// Every error the instrument gives, one row each: its name here, its number, the standard's
// text, and when it comes, for the reference ({names} of limits are filled in there). The
// enum, the texts, ErrorTable() and the reference are all made from this list.
#define ONDIX_SCPI_ERRORS(X)                                                                                         \
  X(InvalidCharacter, -101, "Invalid character", "a byte outside printable ASCII, a NUL")                            \
  X(SyntaxError, -102, "Syntax error", "a malformed message or number, an empty command, a string left open")        \
  X(DataTypeError, -104, "Data type error", "a string or non-decimal data where a number belongs")                   \
  X(ParameterNotAllowed, -108, "Parameter not allowed", "more parameters than the command takes")                    \
  X(MissingParameter, -109, "Missing parameter", "fewer parameters than the command takes")                          \
  X(UndefinedHeader, -113, "Undefined header", "no such command, or no such form of it (a query of a command only)") \
  X(ExponentTooLarge, -123, "Exponent too large", "a number beyond 10^{magnitude} or below 10^-{magnitude}")         \
  X(TooManyDigits, -124, "Too many digits", "a number of more than {digits} digits")                                 \
  X(InvalidSuffix, -131, "Invalid suffix", "a unit the parameter does not take")                                     \
  X(ExecutionError, -200, "Execution error", "a request that cannot be carried out")                                 \
  X(CommandProtected, -203, "Command protected",                                                                     \
    "ROSCillator:CORRection set over the network by a server not started with --allow-calibration, or by a "         \
    "client that does not hold the instrument's lock")                                                               \
  X(TriggerIgnored, -211, "Trigger ignored", "*TRG or TRIGger with no sweep armed")                                  \
  X(InitIgnored, -213, "Init ignored", "INITiate while a sweep runs or is armed")                                    \
  X(SettingsConflict, -221, "Settings conflict",                                                                     \
    "a setting while a sweep runs, a sweep that cannot be, INITiate in CW mode")                                     \
  X(DataOutOfRange, -222, "Data out of range", "a value outside its range; the range is named")                      \
  X(IllegalParameterValue, -224, "Illegal parameter value", "a word that is none of the choices")                    \
  X(HardwareError, -240, "Hardware error", "the generator did not answer, or its registers read back otherwise")     \
  X(HardwareMissing, -241, "Hardware missing",                                                                       \
    "the generator is not there: unplugged, held by another program, not an Ondix-1")                                \
  X(DeviceSpecificError, -300, "Device-specific error",                                                              \
    "a fault of the program itself (please report it); the session goes on")                                         \
  X(QueueOverflow, -350, "Queue overflow", "more than {errors} errors: the newest is replaced by this")              \
  X(InputBufferOverrun, -363, "Input buffer overrun", "a message of more than {message} bytes")                      \
  X(QueryInterrupted, -410, "Query INTERRUPTED", "a new message before *OPC? was answered: that answer is dropped")  \
  X(QueryUnterminated, -420, "Query UNTERMINATED", "a query left for a second without its line end")

enum ErrorCode : int {
  NoError = 0,
#define ONDIX_SCPI_ERROR_CODE(name, code, text, when) name = code,
  ONDIX_SCPI_ERRORS(ONDIX_SCPI_ERROR_CODE)
#undef ONDIX_SCPI_ERROR_CODE
};

struct ErrorRow {
  int code;
  const char* text;  // the standard's
  const char* when;  // for the reference
};
// Every error number the instrument gives, in the order of the list.
std::span<const ErrorRow> ErrorTable();

// The one Error, as SCPI numbers it: what a handler refuses with, and what a session queues.
// Every failure reaches a session as an Error, and is numbered once, by ScpiErrorOf.
class ScpiError : public Error {
 public:
  ScpiError(int code, std::string info = {});
  int code;
  std::string info;  // more about this occurrence, after the standard text
};

const char* ErrorText(int code);
// As SYSTem:ERRor? answers it: -113,"Undefined header;FOO".
std::string ErrorText(const ScpiError& error);

// The one mapping of the program's errors to SCPI's: by category, and by fault for the usage
// errors of values. Device errors are -241 while the generator is missing or not an Ondix-1,
// else -240; internal ones -300.
ScpiError ScpiErrorOf(const Error& error);

// The other way: the category an error number stands for, for a front end that reports SCPI's
// errors by its own means (ondix1ctl scpi's exit status).
ErrorCategory CategoryOf(int code);

// The bit of the standard event status register that an error of `code` sets.
std::uint8_t EventBitOf(int code);

// At most `capacity` errors; when full, the newest is replaced by "Queue overflow".
class ErrorQueue {
 public:
  static constexpr std::size_t Capacity = domain::ErrorQueueCapacity;

  void Push(const ScpiError& error);
  // "-113,\"Undefined header\"", or "0,\"No error\"" when empty.
  std::string Pop();
  std::size_t Count() const { return errors_.size(); }
  // The code of the oldest, 0 when empty, without taking it.
  int Front() const { return errors_.empty() ? 0 : errors_.front().code; }
  void Clear() { errors_.clear(); }
  // Every error, oldest first, taken from the queue.
  std::deque<ScpiError> TakeAll() { return std::exchange(errors_, {}); }

 private:
  std::deque<ScpiError> errors_;
};

}  // namespace ondix::scpi
