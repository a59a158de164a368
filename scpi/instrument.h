// The one generator the server owns, shared by every session. Its state (present word, stored
// word, identity) lives on the event loop and is answered at once; exchanges run on the device
// thread, one at a time in arrival order, and their results come back to the loop. The sweep
// runs here on a timer, and the generator is looked for again while it is missing.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/generator.h"
#include "domain/calibration.h"
#include "net/log.h"
#include "protocol/exact_frequency.h"
#include "scpi/device_worker.h"
#include "scpi/instrument_lock.h"
#include "scpi/registers.h"
#include "scpi/sweep_engine.h"

namespace ondix::scpi {

// What starts a sweep or a list: INITiate itself, *TRG after INITiate armed it, or a timer that
// starts each pass on its period.
enum class TriggerSource { Immediate, Bus, Timer };

struct SweepSettings {
  Decimal start = DecimalOf(1000);
  Decimal stop = DecimalOf(1000000);
  std::size_t points = 11;
  std::optional<Decimal> step;  // linear steps of this size instead (SWEep:STEP); points follow
  std::chrono::nanoseconds dwell = std::chrono::milliseconds(100);
  bool logarithmic = false;
  bool down = false;                       // from stop to start
  std::optional<std::uint64_t> count = 1;  // passes; none: until aborted
  bool continuous = false;                 // INITiate:CONTinuous: pass after pass until ABORt
  TriggerSource trigger = TriggerSource::Immediate;
  std::chrono::nanoseconds timer = std::chrono::seconds(1);  // TRIGger:TIMer: a pass starts each period
  bool pointTrigger = false;                                 // LIST:TRIGger:SOURce BUS: each point waits for a trigger

  // The points of one pass at `step`. Throws Error for settings that make no sweep.
  std::vector<TuningWord> Words(const StepSize& step) const;
  // The points a pass has: `points`, or what the step gives between start and stop.
  std::size_t PointsPerPass() const;
};

// A frequency list (LIST:FREQuency) with its dwells, passes and direction.
struct ListSettings {
  std::vector<Decimal> frequencies;                                                 // each in range when given
  std::vector<std::chrono::nanoseconds> dwells = {std::chrono::milliseconds(100)};  // one, or one a point
  std::optional<std::uint64_t> count = 1;                                           // passes; none: until aborted
  bool down = false;                                                                // from the last point to the first

  // The points of one pass at `step`. Throws Error for a list that makes no pass.
  std::vector<TuningWord> Words(const StepSize& step) const;
};

// What INITiate runs: a fixed frequency runs nothing.
enum class FrequencyMode { Fixed, Sweep, List };

class Instrument : private SweepDevice {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr auto SearchInterval = std::chrono::milliseconds(200);
  // While idle, the generator is asked its model code this often, so that an unplug or a replug
  // is noticed without waiting for a command to fail.
  static constexpr auto WatchInterval = std::chrono::milliseconds(200);

  // A result on the loop: no error, or what went wrong.
  using Done = std::function<void(const Error* failure)>;

  // `name` prefixes its lines in the log; `force` serves a device that is not an Ondix-1.
  Instrument(asio::io_context& io, device::Bus& bus, std::string choice, device::Timeouts timeouts, net::ServerLog& log,
             std::string name = {}, bool force = false);
  ~Instrument();

  // Opens the generator, or starts looking for it. Throws Error (Usage) when several are
  // attached and the choice names none.
  void Start();
  // Starts with no generator: one comes with Adopt(), and until then commands are told it is
  // missing.
  void Await();
  // Takes over a generator opened and identified elsewhere (the server's look at the bus), as
  // if it had found it; after an unplug it looks for that one again.
  void Adopt(std::unique_ptr<device::Generator> generator);
  // Whether it has (or had) a generator: an awaiting one has none yet.
  bool Bound() const { return presence_ != Presence::Unbound; }
  bool Present() const { return presence_ == Presence::Present; }
  // Named, but not an Ondix-1: let go, and not served.
  bool Refused() const { return presence_ == Presence::Refused; }
  // Handed a generator that is still on its way to the device thread: present in a moment.
  bool Adopting() const { return presence_ == Presence::Adopting; }
  std::string Serial() const { return usb_.serial; }
  // Its clock's conversion, corrected: every word and frequency of its commands goes through it.
  domain::Conversion Conversion() const { return {identity_.clock.value_or(0), correction_}; }
  // Its generator's correction is taken from `table` when it is first found (by serial, else by
  // path); the table must outlive it.
  void UseCalibrations(const domain::CalibrationTable* table) { calibrations_ = table; }
  // Who may set its correction with a command: it changes what every client gets, so a server
  // leaves it to the administrator unless started to allow it, and then to the lock's holder.
  enum class CorrectionPolicy { Refused, LockHolder, Anyone };
  void UseCorrectionPolicy(CorrectionPolicy policy) { correctionPolicy_ = policy; }
  CorrectionPolicy CorrectionsBy() const { return correctionPolicy_; }
  // A correction set here holds for this instrument from now on, whatever the table says. It
  // sends nothing: the output stays at its word, and what that word gives is answered anew.
  // `by` names the client in the log.
  void SetCorrection(std::int64_t correction, const std::string& by);
  // Runs `work` on the loop later, after what is ready to run now.
  void Defer(std::function<void()> work);
  // Why the generator is missing, for the -241 a command gets meanwhile.
  Error Missing() const;
  // What kept it away last: no generator there, the system's refusal to open it, not an Ondix-1...
  LinkCause MissingCause() const { return lastCause_; }

  // The output's word, read from the registers when not yet known (a generator starts at its
  // stored word).
  void Word(std::function<void(const Error*, TuningWord)> done);
  // The word known without asking the generator, if any.
  std::optional<TuningWord> KnownWord() const { return word_; }
  // The frequency last set as it was asked for, when the word came from one (FREQuency UP
  // steps from it, not from the word's truncated output).
  std::optional<Decimal> KnownFrequency() const { return hertz_; }
  // The present word: sent, or with the output OFF only kept until it is ON again.
  void SetWord(TuningWord word, Done done);
  // OUTPut OFF sends the word 0 (no oscillation: the device has no output switch); ON sends the
  // present word again.
  void SetOutput(bool on, Done done);
  bool OutputOn() const { return outputOn_; }
  void SetFrequency(const Decimal& hertz, TuningWord word, Done done);
  void StoredWord(std::function<void(const Error*, TuningWord)> done);
  void Store(Done done);   // the output's word into the registers
  void Recall(Done done);  // the stored word to the output
  // Identified, and its registers read back alike: 0 when well.
  void SelfTest(std::function<void(int result)> done);

  // What INITiate runs, and the step of FREQuency UP and DOWN.
  struct Settings {
    SweepSettings sweep;
    ListSettings list;
    FrequencyMode mode = FrequencyMode::Fixed;
  };
  const Settings& Current() const { return settings_; }
  // The settings to change: refused (-221) while a sweep or list runs or is armed, so that what
  // runs is what was set when it began.
  Settings& Change();
  // *RST: ends what runs and puts every setting back to its default.
  void Reset();
  Decimal StepIncrement() const { return stepIncrement_; }
  void SetStepIncrement(const Decimal& step) { stepIncrement_ = step; }  // steps only FREQuency UP and DOWN
  // INITiate: works out the points and starts the sweep, or with a bus trigger arms it; `done`
  // runs once it runs or is armed (or could not be). Should it end because the generator
  // failed, the session that started it is told (its queue).
  void Initiate(Done done, std::weak_ptr<Registers> starter) { sweep_.Initiate(std::move(done), std::move(starter)); }
  // *TRG: starts the armed sweep, or sends the point that waits for its trigger; false, and
  // nothing done, when nothing waits for one.
  bool Trigger(Done done) { return sweep_.Trigger(std::move(done)); }
  bool WaitsForTrigger() const { return sweep_.WaitsForTrigger(); }
  // Ends it or disarms it, the output back at the stored word; a continuous one too.
  void AbortSweep();
  // INITiate:CONTinuous OFF while a sweep repeats: it ends with the pass it is in.
  void EndAfterThisPass();
  bool Sweeping() const { return sweep_.Running(); }
  bool Armed() const { return sweep_.Armed(); }
  // A sweep runs or waits for its trigger: settings wait, *OPC? waits.
  bool Busy() const { return sweep_.Busy(); }

  // What a page shows, known without asking the generator; `changed` runs on the loop after
  // each change of any of it (the output, the stored word, the sweep, the generator's presence).
  struct Snapshot {
    bool present = false;
    device::Identity identity;
    UsbDevice usb;
    std::optional<TuningWord> word, stored;
    bool sweeping = false, armed = false;
    bool outputOn = true;
    domain::Conversion conversion;
    std::uint64_t pointsSent = 0, totalPoints = 0;  // total 0: until aborted
  };
  Snapshot State() const;
  void OnChange(std::function<void()> changed) { watchers_.push_back(std::move(changed)); }
  // The points a running (or the last) sweep sent, from `from` on: when, since its start, and
  // the word.
  using SentPoint = SweepEngine::SentPoint;
  std::vector<SentPoint> SweepPoints(std::size_t from) const { return sweep_.Points(from); }
  std::size_t SweepPointCount() const { return sweep_.PointCount(); }

  // The conditions of the STATus structures, and the sessions told of each change of them.
  std::uint16_t OperationCondition() const;
  std::uint16_t QuestionableCondition() const;
  void Attach(std::weak_ptr<Registers> registers);
  // Runs `then` once no sweep runs: at once, or when it ends; with the error that ended it,
  // which is then queued once in the waiting session's registers, `who`.
  void WhenIdle(std::weak_ptr<Registers> who, std::function<void(const Error*)> then) {
    sweep_.WhenIdle(std::move(who), std::move(then));
  }

  // The lock one client may hold against all others.
  InstrumentLock& Lock() { return lock_; }
  const InstrumentLock& Lock() const { return lock_; }

  // Drops every waiting exchange, ends a sweep, stops looking for the generator, and leaves the
  // output at the stored word (`recall`) or where it is. Blocks until done.
  void Shutdown(bool recall = true);

 private:
  // Runs `work` on the device thread, then `then` on the loop with its error, if any.
  void OnDevice(std::function<void(device::Generator&)> work, Done then, bool urgent = false);
  void Fail(const Error& e);  // an error from the device: lost, or only failed
  void Found(const device::Identity& identity, const UsbDevice& usb);
  void Opened();  // on the device thread, each time a generator is opened
  void Event(const std::string& line) { log_.Event(name_.empty() ? line : name_ + ": " + line); }
  void Search();
  void Watch();
  PassPlan Plan() const;  // throws Error for settings that make no pass
  // SweepDevice
  void ReadStored(std::function<void(const Error*, TuningWord)> done) override { StoredWord(std::move(done)); }
  void SendPoint(TuningWord word, std::function<void(const Error*, SteadyClock::time_point)> done) override;
  void SweepStateChanged() override { ConditionsChanged(); }
  void SweepEvent(const std::string& line) override { Event(line); }
  void ConditionsChanged();

  asio::io_context& io_;
  device::Bus& bus_;
  std::string choice_;
  device::Timeouts timeouts_;
  net::ServerLog& log_;
  std::string name_;
  bool force_;
  // Where its generator is, one state at a time.
  enum class Presence {
    Unbound,    // waits for its first generator to be handed to it (Adopt): none looked for
    Adopting,   // handed over (Adopt), on its way to the device thread: jobs queue behind it
    Absent,     // not there now, not yet found or lost: looked for every SearchInterval
    Searching,  // a look for it is on the device thread
    Present,
    Refused,   // named, but not an Ondix-1: let go, not looked for again
    ShutDown,  // the server stops: nothing runs any more
  };
  Presence presence_ = Presence::Unbound;
  bool found_ = false;  // once: a later find is its coming back

  // The loop's view of the generator.
  device::Identity identity_;
  UsbDevice usb_;
  std::optional<TuningWord> word_, stored_;
  std::optional<Decimal> hertz_;
  bool outputOn_ = true;
  std::int64_t correction_ = 0;
  bool correctionSet_ = false;  // by SetCorrection: the table no longer applies
  CorrectionPolicy correctionPolicy_ = CorrectionPolicy::Refused;
  const domain::CalibrationTable* calibrations_ = nullptr;
  std::vector<std::function<void()>> watchers_;
  void Changed();
  std::string lastReason_;
  LinkCause lastCause_ = LinkCause::None;
  std::vector<std::weak_ptr<Registers>> attached_;
  Settings settings_;
  bool settingsTold_ = false;  // a change of them is told once the handler that made it is done
  Decimal stepIncrement_ = DecimalOf(1000);
  SweepEngine sweep_;

  asio::steady_timer searchTimer_, watchTimer_;
  std::size_t inDevice_ = 0;  // jobs on their way to the device thread and back
  SteadyClock::time_point lastExchange_;
  InstrumentLock lock_;

  // Touched on the device thread only, once Start() has begun.
  std::unique_ptr<device::Generator> generator_;
  DeviceWorker worker_;  // last: joined before what its jobs use is gone
};

}  // namespace ondix::scpi
