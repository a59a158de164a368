// One client's SCPI session, apart from any transport: its error queue and status registers, and
// its program messages carried out through the command table on the shared instrument. Every
// transport (the raw socket, VXI-11, HiSLIP, the page, ondix1ctl scpi) feeds its bytes to Input()
// and knows no command: the session frames them (MessageFramer) and runs them. Answers leave through `send`, a whole
// response message at a time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/limits.h"
#include "scpi/commands.h"
#include "scpi/instrument_lock.h"
#include "scpi/message_framer.h"

namespace ondix::scpi {

inline constexpr std::size_t MaxMessageBytes = domain::MaxMessageBytes;

class Session final : private CommandContext {
 public:
  using Send = std::function<void(std::string response)>;  // with its terminator
  Session(Instrument& instrument, net::ServerLog& log, std::string name, std::string version, Send send);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes as a transport receives them: a line feed ends a message (a carriage return before
  // it is dropped), and so does `end`, a transport's END after the bytes. A message longer than
  // MaxMessageBytes is refused (-363) and discarded to its end.
  void Input(std::string_view bytes, bool end = false);
  // Room for more input: false while messages wait their turn behind one that waits, and the
  // transport then leaves its peer's bytes unread; `ready` runs when there is room again.
  bool WantsInput() const;
  void WhenReady(std::function<void()> ready) { ready_ = std::move(ready); }
  // Messages taken so far: a transport counts its peer's activity by them.
  std::uint64_t MessageCount() const { return messages_; }
  // A query is held without its line end.
  bool HoldsUnterminatedQuery() const;
  // One program message, without its terminator.
  void Message(std::string_view line);
  // The client has waited long for the answer to a message it never ended: it is refused (-420).
  void Unterminated();

  // Every message that came has been carried out and answered.
  bool Idle() const { return units_.empty() && !waiting_ && queued_.empty() && !deferred_ && !framer_.HoldsMessage(); }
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
  // What the instrument's lock knows this session by.
  InstrumentLock::Owner LockOwner() const { return this; }
  // As a serial poll reads it.
  std::uint8_t StatusByte(bool messageAvailable = false) const { return registers_->StatusByte(messageAvailable); }
  // Every error queued, oldest first, taken from the queue.
  std::deque<ScpiError> TakeErrors() { return registers_->errors.TakeAll(); }

 private:
  const Unit& Command() const override { return current_; }
  Instrument& Generator() override { return instrument_; }
  Registers& Status() override { return *registers_; }
  std::weak_ptr<Registers> StatusLater() override { return registers_; }
  const std::string& Version() const override { return version_; }
  const std::string& Client() const override { return name_; }
  bool HoldsLock() const override;
  void Answer(std::string text) override;
  Resume Suspend(Wait wait) override;

  void Run();  // the units left of the current message, until done or waiting
  void Execute(const Unit& unit);
  void Fail(const Unit& unit);        // within a catch: queues what was thrown
  void Push(const ScpiError& error);  // a command error (-1xx) also ends the message
  void Finish();
  void Drain();        // held input into messages while there is room
  void WaitForLock();  // Finish() again once another client's lock is released

  Instrument& instrument_;
  net::ServerLog& log_;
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
  unsigned waits_ = 0;              // counts waits, so that a late resume for an old one does nothing
  std::deque<std::string> queued_;  // messages that came during a wait
  MessageFramer framer_;            // the bytes not yet taken as messages
  bool draining_ = false;
  InstrumentLock::Wait lockWait_;  // for another's lock to be released
  bool blocked_ = false;           // the transport was told there is no room
  std::uint64_t messages_ = 0;
  std::function<void()> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondix::scpi
