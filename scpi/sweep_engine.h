// The sweep and list engine: what INITiate starts, armed, stepped by deadlines or triggers, and
// ended with the output put back at the stored word. It sees the generator only through
// SweepDevice, so that it knows no presence, link or calibration.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/sweep_runner.h"
#include "protocol/error.h"
#include "protocol/exact_frequency.h"
#include "scpi/registers.h"

namespace ondix::scpi {

// INITiate, or a setting, while a sweep runs or is armed: -221.
Error SweepBusy();

// What a run is: one pass's words, their dwells (one for all, or one each), the passes, and how
// it is stepped.
struct PassPlan {
  std::vector<TuningWord> words;
  std::vector<std::chrono::nanoseconds> dwells;
  std::uint64_t passes = 1;                        // 0: until aborted
  std::optional<std::chrono::nanoseconds> period;  // each pass starts on it
  bool startOnTrigger = false;                     // INITiate arms it; *TRG starts it
  bool pointTrigger = false;                       // each point waits for a trigger
};

// The instrument's side: the exchanges a sweep needs, each ending on the loop.
class SweepDevice {
 public:
  using SteadyClock = std::chrono::steady_clock;
  // The stored word, which the output goes back to at the end.
  virtual void ReadStored(std::function<void(const Error*, TuningWord)> done) = 0;
  // A point, ahead of every other waiting exchange; `done` has when it was sent.
  virtual void SendPoint(TuningWord word, std::function<void(const Error*, SteadyClock::time_point)> done) = 0;
  // The sweep started, was armed, waits for a trigger or ended: the STATus conditions follow.
  virtual void SweepStateChanged() = 0;
  virtual void SweepEvent(const std::string& line) = 0;

 protected:
  ~SweepDevice() = default;
};

// What the sweep is doing, one phase at a time. `run` moves on at each start and end, so that a
// late result of another run (a timer, a point's exchange, a stored word read for a start that
// was aborted) does nothing.
class SweepEngine {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Done = std::function<void(const Error* failure)>;
  enum class Phase {
    Idle,
    Armed,            // INITiate with TRIGger:SOURce BUS: *TRG starts it
    Starting,         // the stored word is being read, to put the output back at the end
    Waiting,          // for the next step's deadline
    AwaitingTrigger,  // LIST:TRIGger:SOURce BUS: for the trigger of the next step
    Sending,          // a point is on its way to the generator
  };
  struct SentPoint {
    std::chrono::nanoseconds at;  // since the start
    TuningWord word;
  };

  // `plan` works out the run from the settings of the moment; it throws Error for settings that
  // make none.
  SweepEngine(asio::io_context& io, SweepDevice& device, std::function<PassPlan()> plan);

  // INITiate: refused while busy; `done` runs once it runs or is armed (or could not be). Should
  // the generator end it, the session that started it is told (its queue).
  void Initiate(Done done, std::weak_ptr<Registers> starter);
  // *TRG: false, and nothing done, when nothing waits for one.
  bool Trigger(Done done);
  void Abort();  // ends it or disarms it, the output back at the stored word
  void EndAfterThisPass();
  // Runs `then` once idle: at once, or when it ends, with the error that ended it (queued once in
  // `who`'s registers).
  void WhenIdle(std::weak_ptr<Registers> who, std::function<void(const Error*)> then);
  // The server stops: nothing of the run does anything any more. True when one was running.
  bool Shutdown(std::string& how);

  bool Running() const { return runner_ != nullptr; }
  bool Armed() const { return phase_ == Phase::Armed; }
  bool WaitsForTrigger() const { return phase_ == Phase::Armed || phase_ == Phase::AwaitingTrigger; }
  bool Busy() const { return phase_ != Phase::Idle; }
  std::uint64_t PointsSent() const { return runner_ ? runner_->PointsSent() : 0; }
  std::uint64_t TotalPoints() const { return runner_ ? runner_->TotalPoints() : 0; }
  // The points the running (or the last) run sent, from `from` on.
  std::vector<SentPoint> Points(std::size_t from) const;
  std::size_t PointCount() const { return points_.size(); }

 private:
  void Start(Done done);
  void NextStep();
  void Fire(const domain::SweepRunner::Step& step, unsigned run);
  void End(const Error* failure);
  void Settle(const Error* failure);  // the idle waiters, told

  asio::io_context& io_;
  SweepDevice& device_;
  std::function<PassPlan()> plan_;
  Phase phase_ = Phase::Idle;
  unsigned run_ = 0;
  bool stopped_ = false;                         // by the server's stop
  std::unique_ptr<domain::SweepRunner> runner_;  // from Waiting on
  bool pointTrigger_ = false;
  bool stopRequested_ = false;   // ABORt while Sending: the point on its way is counted first
  bool triggeredStart_ = false;  // the trigger that started it is its first point's too
  std::optional<Error> error_;   // what the generator ended it with
  std::weak_ptr<Registers> starter_;
  std::vector<std::pair<std::weak_ptr<Registers>, std::function<void(const Error*)>>> idleWaiters_;
  std::vector<SentPoint> points_;  // at most MaxKeptPoints, for a page's plot
  SteadyClock::time_point start_;
  asio::steady_timer timer_;
};

}  // namespace ondix::scpi
