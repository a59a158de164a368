// One client's SCPI session, apart from its socket: its error queue and status registers, and
// its program messages carried out on the shared instrument. Answers leave through `send`, a
// whole response message at a time.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "scpi/instrument.h"
#include "scpi/parser.h"

namespace ondix::scpi {

inline constexpr const char* Maker = "Ondix";
inline constexpr const char* ModelName = "Ondix-1";
inline constexpr const char* ScpiVersion = "1999.0";

class Session {
 public:
  using Send = std::function<void(std::string response)>;  // with its terminator
  Session(Instrument& instrument, ServerLog& log, std::string name, std::string version, Send send);
  ~Session();

  // One program message, without its terminator.
  void Message(std::string_view line);
  // The input went past its limit: the message is refused.
  void Overrun();
  // The client has waited long for the answer to a message it never ended.
  void Unterminated();

  std::size_t ErrorCount() const { return errors_.Count(); }

 private:
  enum class Wait { None, OperationQuery, OperationCommand };

  void Run();  // the units left of the current message, until done or waiting
  void Execute(const Unit& unit);
  void Finish();
  void Push(int code, std::string info = {});
  std::string StatusByte() const;
  void Resume(unsigned generation);

  Instrument& instrument_;
  ServerLog& log_;
  std::string name_, version_;
  Send send_;
  ErrorQueue errors_;
  std::uint8_t esr_ = 0x80;  // power on
  std::uint8_t ese_ = 0, sre_ = 0;
  bool opcArmed_ = false;  // *OPC: set the bit when the operation ends

  // The message being carried out: units left, and the answers so far.
  std::deque<Unit> units_;
  std::string responses_;
  Wait waiting_ = Wait::None;
  unsigned generation_ = 0;  // counts messages, so a late resume for an old one does nothing
  std::deque<std::string> queued_;  // messages that came during *WAI
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondix::scpi
