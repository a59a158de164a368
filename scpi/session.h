// One client's SCPI session, apart from any transport: its error queue and status registers, and
// its program messages carried out through the command table on the shared instrument. Every
// transport (the raw socket, ondix1ctl scpi) feeds one of these and knows no command. Answers
// leave through `send`, a whole response message at a time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scpi/commands.h"

namespace ondix::scpi {

class Session final : private Call {
 public:
  using Send = std::function<void(std::string response)>;  // with its terminator
  Session(Instrument& instrument, ServerLog& log, std::string name, std::string version, Send send);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One program message, without its terminator.
  void Message(std::string_view line);
  // The input went past its limit: the message is refused.
  void Overrun(std::size_t limit);
  // The client has waited long for the answer to a message it never ended.
  void Unterminated();

  // Every message that came has been carried out and answered.
  bool Idle() const { return units_.empty() && !waiting_ && queued_.empty() && !deferred_; }
  // Runs `then` each time the session becomes idle.
  void WhenIdle(std::function<void()> then) { idle_ = std::move(then); }
  // The transport is gone: what waits is dropped, and nothing more is carried out.
  void Close();
  // IEEE 488.1's device clear, as a transport carries it: what waits to be carried out and what
  // waits to be sent are dropped, an *OPC? waiting is given up; the queue and registers stay.
  void DeviceClear();
  // IEEE 488.1's group execute trigger, as a transport carries it: as *TRG.
  void DeviceTrigger();
  const Registers& Status() const { return *registers_; }
  // As a serial poll reads it.
  std::uint8_t StatusByte() const { return registers_->StatusByte(); }
  // Every error queued, oldest first, taken from the queue.
  std::deque<ScpiError> TakeErrors() { return registers_->errors.TakeAll(); }

 private:
  const Unit& Command() const override { return current_; }
  Instrument& Generator() override { return instrument_; }
  Registers& Status() override { return *registers_; }
  std::weak_ptr<Registers> StatusLater() override { return registers_; }
  const std::string& Version() const override { return version_; }
  void Answer(std::string text) override;
  Resume Suspend(Wait wait) override;

  void Run();  // the units left of the current message, until done or waiting
  void Execute(const Unit& unit);
  void Fail(const Unit& unit);  // within a catch: queues what was thrown
  void Push(const ScpiError& error);  // a command error (-1xx) also ends the message
  void Finish();

  Instrument& instrument_;
  ServerLog& log_;
  std::string name_, version_;
  Send send_;
  std::shared_ptr<Registers> registers_ = std::make_shared<Registers>();

  // The message being carried out: units left, and the answers so far.
  std::deque<Unit> units_;
  Unit current_;
  std::string responses_;
  std::optional<Wait> waiting_;
  bool running_ = false;
  bool deferred_ = false;  // the rest of a long message waits its turn behind others
  bool closed_ = false;
  std::function<void()> idle_;
  unsigned waits_ = 0;  // counts waits, so that a late resume for an old one does nothing
  std::deque<std::string> queued_;  // messages that came during a wait
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondix::scpi
