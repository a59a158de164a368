// SCPI errors with the standard's numbers and texts, and the bounded queue of one session.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace ondix::scpi {

enum ErrorCode : int {
  CommandError = -100,
  InvalidCharacter = -101,
  SyntaxError = -102,
  DataTypeError = -104,
  ParameterNotAllowed = -108,
  MissingParameter = -109,
  UndefinedHeader = -113,
  InvalidSuffix = -131,
  ExecutionError = -200,
  SettingsConflict = -221,
  DataOutOfRange = -222,
  IllegalParameterValue = -224,
  HardwareError = -240,
  HardwareMissing = -241,
  QueueOverflow = -350,
  InputBufferOverrun = -363,
  QueryInterrupted = -410,
  QueryUnterminated = -420,
};

struct Error {
  int code;
  std::string info;  // more about this occurrence, after the standard text
};

const char* ErrorText(int code);

// The bit of the standard event status register that an error of `code` sets.
std::uint8_t EventBitOf(int code);

// At most `capacity` errors; when full, the newest is replaced by "Queue overflow".
class ErrorQueue {
 public:
  static constexpr std::size_t Capacity = 16;

  void Push(const Error& error);
  // "-113,\"Undefined header\"", or "0,\"No error\"" when empty.
  std::string Pop();
  std::size_t Count() const { return errors_.size(); }
  void Clear() { errors_.clear(); }

 private:
  std::deque<Error> errors_;
};

}  // namespace ondix::scpi
