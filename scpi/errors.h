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

enum ErrorCode : int {
  NoError = 0,
  CommandError = -100,
  InvalidCharacter = -101,
  SyntaxError = -102,
  DataTypeError = -104,
  ParameterNotAllowed = -108,
  MissingParameter = -109,
  HeaderSuffixOutOfRange = -114,
  UndefinedHeader = -113,
  ExponentTooLarge = -123,
  TooManyDigits = -124,
  InvalidSuffix = -131,
  ExecutionError = -200,
  TriggerIgnored = -211,
  InitIgnored = -213,
  SettingsConflict = -221,
  DataOutOfRange = -222,
  IllegalParameterValue = -224,
  HardwareError = -240,
  HardwareMissing = -241,
  DeviceSpecificError = -300,
  QueueOverflow = -350,
  InputBufferOverrun = -363,
  QueryInterrupted = -410,
  QueryUnterminated = -420,
};

// The one Error, as SCPI numbers it: what a handler refuses with, and what a session queues.
// Every failure reaches a session as an Error, and is numbered once, by ScpiErrorOf.
class ScpiError : public Error {
 public:
  ScpiError(int code, std::string info = {});
  int code;
  std::string info;  // more about this occurrence, after the standard text
};

const char* ErrorText(int code);
// Every error number the instrument gives, for its reference.
std::span<const int> ErrorCodes();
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
