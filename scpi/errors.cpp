#include "scpi/errors.h"

namespace ondix::scpi {

const char* ErrorText(int code) {
  switch (code) {
    case 0: return "No error";
    case CommandError: return "Command error";
    case InvalidCharacter: return "Invalid character";
    case SyntaxError: return "Syntax error";
    case DataTypeError: return "Data type error";
    case ParameterNotAllowed: return "Parameter not allowed";
    case MissingParameter: return "Missing parameter";
    case UndefinedHeader: return "Undefined header";
    case InvalidSuffix: return "Invalid suffix";
    case ExecutionError: return "Execution error";
    case SettingsConflict: return "Settings conflict";
    case DataOutOfRange: return "Data out of range";
    case IllegalParameterValue: return "Illegal parameter value";
    case HardwareError: return "Hardware error";
    case HardwareMissing: return "Hardware missing";
    case QueueOverflow: return "Queue overflow";
    case InputBufferOverrun: return "Input buffer overrun";
    case QueryInterrupted: return "Query INTERRUPTED";
    case QueryUnterminated: return "Query UNTERMINATED";
    default: return "Error";
  }
}

std::uint8_t EventBitOf(int code) {
  if (code <= -100 && code > -200) return 0x20;  // command error
  if (code <= -200 && code > -300) return 0x10;  // execution error
  if (code <= -300 && code > -400) return 0x08;  // device-dependent error
  if (code <= -400 && code > -500) return 0x04;  // query error
  return 0;
}

void ErrorQueue::Push(const Error& error) {
  if (errors_.size() < Capacity) {
    errors_.push_back(error);
  } else {
    errors_.back() = {QueueOverflow, {}};
  }
}

std::string ErrorQueue::Pop() {
  if (errors_.empty()) return "0,\"No error\"";
  const Error error = errors_.front();
  errors_.pop_front();
  std::string text = std::to_string(error.code) + ",\"" + ErrorText(error.code);
  if (!error.info.empty()) text += ';';
  // The text is a string response: a quote in it would end it early.
  for (char c : error.info) text += c == '"' ? '\'' : c;
  text += '"';
  return text;
}

}  // namespace ondix::scpi
