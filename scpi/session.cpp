#include "scpi/session.h"

namespace ondix::scpi {

namespace {

// A client may pipeline: this many messages wait behind one that waits, and the rest stay in the
// transport (unread) until there is room.
using domain::MaxQueuedMessages;
// Units carried out at a stretch: a long message then waits for its turn behind the others
// (other sessions, the sweep, a signal), so that no client holds the server.
constexpr std::size_t UnitsPerTurn = 32;

bool IsCommandError(int code) { return code <= -100 && code > -200; }

std::string Written(const Unit& unit) {
  std::string text = unit.header;
  for (std::size_t i = 0; i < unit.params.size(); ++i) text += (i == 0 ? " " : ",") + unit.params[i];
  return text;
}

}  // namespace

Session::Session(Instrument& instrument, net::ServerLog& log, std::string name, std::string version, Send send)
    : instrument_(instrument), log_(log), name_(std::move(name)), version_(std::move(version)), send_(std::move(send)) {
  instrument_.Attach(registers_);
}

Session::~Session() { *alive_ = false; }

void Session::Push(const ScpiError& error) {
  registers_->Push(error);
  if (IsCommandError(error.code)) units_.clear();  // a command error ends the message
}

void Session::Unterminated() {
  framer_.Clear(false);
  Push({QueryUnterminated, "a query was sent without its line end"});
}

bool Session::WantsInput() const { return !closed_ && queued_.size() < MaxQueuedMessages && framer_.Ready(); }

bool Session::HoldsUnterminatedQuery() const { return framer_.HoldsUnterminatedQuery(); }

void Session::Input(std::string_view bytes, bool end) {
  if (closed_) return;
  framer_.Feed(bytes, end);
  Drain();
}

void Session::Drain() {
  if (draining_) return;
  draining_ = true;
  while (!closed_ && queued_.size() < MaxQueuedMessages) {
    auto framed = framer_.Next();
    if (!framed) break;
    if (framed->kind == MessageFramer::Framed::Kind::Overrun)
      Push({InputBufferOverrun, "a message is longer than " + std::to_string(MaxMessageBytes) + " bytes"});
    else
      Message(framed->text);
  }
  draining_ = false;
  if (!WantsInput()) {
    blocked_ = true;
  } else if (blocked_ && ready_) {
    blocked_ = false;
    const auto ready = ready_;  // it may replace itself
    ready();
  }
}

bool Session::HoldsLock() const { return instrument_.Lock().HeldBy(this); }

void Session::Answer(std::string text) {
  if (!responses_.empty()) responses_ += ';';
  responses_ += text;
}

void Session::Close() {
  closed_ = true;
  lockWait_.Cancel();
  instrument_.Lock().Release(this);
  units_.clear();
  queued_.clear();
  framer_.Clear();
  ready_ = nullptr;
  waiting_.reset();
  ++waits_;
  idle_ = nullptr;
}

void Session::DeviceClear() {
  units_.clear();
  queued_.clear();
  framer_.Clear();
  responses_.clear();
  waiting_.reset();
  ++waits_;
  deferred_ = false;
}

void Session::DeviceTrigger() {
  // The one trigger there is, the one *TRG gives: a message of it, logged and answered as one.
  if (!closed_) Message("*TRG");
}

void Session::Message(std::string_view line) {
  if (closed_) return;
  ++messages_;
  if (waiting_ == Wait::Operation) {
    // A new message before the answer to the last: that answer is dropped.
    Push({QueryInterrupted, "a new message came before *OPC? was answered"});
    units_.clear();
    responses_.clear();
    waiting_.reset();
    ++waits_;
  } else if (waiting_ || !units_.empty() || deferred_ || !instrument_.Lock().FreeFor(this)) {
    // Another client's lock holds this one's messages until it is released.
    if (!instrument_.Lock().FreeFor(this)) WaitForLock();
    if (queued_.size() >= MaxQueuedMessages) return Push({InputBufferOverrun, "too many messages while one waits"});
    queued_.emplace_back(line);
    return;
  }
  ::ondix::scpi::Message parsed = ParseMessage(line);
  units_.assign(parsed.units.begin(), parsed.units.end());
  responses_.clear();
  if (parsed.error) {
    // The units before the error are carried out; the error is reported with them.
    log_.Command(name_ + ": " + std::string(line.substr(0, 80)) + " -> " + std::to_string(parsed.error->code));
    registers_->Push(*parsed.error);
  }
  Run();
}

void Session::Run() {
  running_ = true;
  for (std::size_t done = 0; !units_.empty() && !waiting_ && !closed_; ++done) {
    if (done == UnitsPerTurn) {
      deferred_ = true;
      running_ = false;
      return instrument_.Defer([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        deferred_ = false;
        Run();
      });
    }
    const Unit unit = std::move(units_.front());
    units_.pop_front();
    const unsigned waits = waits_;
    try {
      Execute(unit);
      log_.Command(name_ + ": " + Written(unit));
      continue;
    } catch (...) {
      // A handler that fails after it began to wait waits no more.
      if (waits_ != waits) waiting_.reset(), ++waits_;
      Fail(unit);
    }
  }
  running_ = false;
  if (!waiting_) Finish();
}

void Session::Fail(const Unit& unit) {
  try {
    throw;
  } catch (const ScpiError& e) {
    log_.Command(name_ + ": " + Written(unit) + " -> " + std::to_string(e.code));
    Push(e);
  } catch (const Error& e) {
    const ScpiError mapped = ScpiErrorOf(e);
    log_.Command(name_ + ": " + Written(unit) + " -> " + std::to_string(mapped.code));
    Push(mapped);
  } catch (const std::exception& e) {
    // A fault of the program: this session and every other one go on.
    log_.Event(name_ + ": internal error in " + unit.header + ": " + e.what());
    Push({DeviceSpecificError, std::string("internal error: ") + e.what()});
  } catch (...) {
    log_.Event(name_ + ": internal error in " + unit.header);
    Push({DeviceSpecificError, "internal error"});
  }
}

Resume Session::Suspend(Wait wait) {
  waiting_ = wait;
  const std::weak_ptr<bool> alive = alive_;
  const unsigned id = ++waits_;
  return [this, alive, id](std::optional<std::string> answer, const Error* error) {
    if (alive.expired() || id != waits_ || !waiting_ || closed_) return;
    waiting_.reset();
    if (answer) Answer(*answer);
    if (error) {
      const ScpiError numbered = ScpiErrorOf(*error);
      log_.Command(name_ + ": " + current_.header + " -> " + std::to_string(numbered.code));
      Push(numbered);
    }
    if (!running_) Run();  // else the loop that suspended goes on by itself
  };
}

void Session::Execute(const Unit& unit) {
  current_ = unit;
  const CommandRow* row = FindCommand(unit);
  void (*handler)(CommandContext&) = row == nullptr ? nullptr : unit.query ? row->query : row->set;
  if (handler == nullptr) Refuse(UndefinedHeader, unit.header);
  const Arity arity = ArityOf(unit.query ? row->queryParameters : row->parameters);
  if (unit.params.size() < arity.least) Refuse(MissingParameter);
  if (unit.params.size() > arity.most) Refuse(ParameterNotAllowed);
  handler(*this);
}

void Session::WaitForLock() {
  if (lockWait_.Waiting()) return;
  lockWait_ = instrument_.Lock().AtRelease([this] {
    instrument_.Defer([this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired() && !closed_ && !running_ && units_.empty() && !waiting_ && !deferred_) Finish();
    });
  });
}

void Session::Finish() {
  if (closed_) return;
  if (!responses_.empty()) send_(std::exchange(responses_, {}) + "\n");
  // A message that came while the one before waited for the generator, and now finds *OPC?
  // waiting, came before *OPC? was answered: it interrupts it as one coming now would.
  while ((!waiting_ || waiting_ == Wait::Operation) && units_.empty() && !queued_.empty() &&
         instrument_.Lock().FreeFor(this)) {
    const std::string next = std::move(queued_.front());
    queued_.pop_front();
    Message(next);
  }
  if (!queued_.empty() && !instrument_.Lock().FreeFor(this)) WaitForLock();
  Drain();  // room behind: held input comes in, and the transport reads again
  if (Idle() && idle_) {
    const auto idle = idle_;  // it may replace itself
    idle();
  }
}

}  // namespace ondix::scpi
