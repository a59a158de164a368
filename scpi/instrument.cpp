#include "scpi/instrument.h"

#include "device/served_names.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstdio>

#include "domain/frequency.h"
#include "domain/quantity.h"
#include "domain/sweep_plan.h"
#include "protocol/diagnosis.h"

namespace ondix::scpi {

namespace {

// A page plots a sweep's points as they come; beyond these, only the latest are shown.
constexpr std::size_t MaxKeptPoints = 100000;

// What went wrong, without the remedy meant for a person at the window: the server looks for
// the generator again itself.
std::string Reason(const Diagnosis& why) {
  std::string text = Explain(why, Language::English).reason;
  if (const std::string call = FailedCall(why); !call.empty()) text += " (" + call + ")";
  return text;
}

std::string Where(const UsbDevice& usb) {
  return usb.path + (usb.serial.empty() ? "" : " (serial " + usb.serial + ")");
}

}  // namespace

std::vector<TuningWord> SweepSettings::Words(const StepSize& conversion) const {
  domain::SweepPlan plan{start, stop, step, step ? std::nullopt : std::optional(points), logarithmic};
  std::vector<TuningWord> words = domain::SweepWords(plan, conversion);
  if (down) std::reverse(words.begin(), words.end());
  return words;
}

std::vector<TuningWord> ListSettings::Words(const StepSize& step) const {
  if (frequencies.empty()) throw UsageError("the list is empty: give LIST:FREQuency", Fault::Conflict);
  if (dwells.size() != 1 && dwells.size() != frequencies.size())
    throw UsageError("LIST:DWELl has " + std::to_string(dwells.size()) + " values for " +
                         std::to_string(frequencies.size()) + " points: give one, or one a point",
                     Fault::Conflict);
  std::vector<TuningWord> words;
  words.reserve(frequencies.size());
  for (const Decimal& f : frequencies)
    words.push_back(domain::FrequencyAt(domain::Quantity::Of(f), step, DecimalText(f)).word);
  if (down) std::reverse(words.begin(), words.end());
  return words;
}

std::size_t SweepSettings::PointsPerPass() const { return step ? domain::PointsOfStep(start, stop, *step) : points; }

Instrument::Instrument(asio::io_context& io, device::Bus& bus, std::string choice, device::Timeouts timeouts,
                       net::ServerLog& log, std::string name, bool force)
    : io_(io),
      bus_(bus),
      choice_(std::move(choice)),
      timeouts_(timeouts),
      log_(log),
      name_(std::move(name)),
      force_(force),
      searchTimer_(io),
      sweepTimer_(io),
      watchTimer_(io),
      lock_(io) {}

Instrument::~Instrument() { worker_.Stop(); }

void Instrument::Defer(std::function<void()> work) { asio::post(io_, std::move(work)); }

Error Instrument::Missing() const {
  return DeviceError({LinkCause::NoGenerator, {}, {}, 0}, lastReason_.empty() ? "no generator" : lastReason_);
}

void Instrument::Opened() {
  generator_->BeforeEachExchange([this] { worker_.RunUrgentNow(); });
  generator_->AllowUnidentified(force_);
}

void Instrument::Await() {
  lastReason_ = "no generator is attached";
  ConditionsChanged();
  Watch();
}

void Instrument::Adopt(std::unique_ptr<device::Generator> generator) {
  if (presence_ == Presence::ShutDown) return;
  presence_ = Presence::Absent;  // until it is found on the device thread
  Watch();                       // again, if awaiting: the wait before is cancelled
  auto held = std::make_shared<std::unique_ptr<device::Generator>>(std::move(generator));
  worker_.Submit([this, held] {
    generator_ = std::move(*held);
    Opened();
    asio::post(io_, [this, identity = generator_->Id(), usb = generator_->Usb()] {
      if (presence_ != Presence::ShutDown) Found(identity, usb);
    });
  });
}

void Instrument::Start() {
  presence_ = Presence::Absent;
  std::optional<Error> failure;
  device::Identity identity;
  UsbDevice usb;
  worker_.RunAndWait([&] {
    try {
      generator_ = device::Generator::Open(bus_, choice_, timeouts_);
      Opened();
      identity = generator_->Id();
      usb = generator_->Usb();
    } catch (const Error& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = Error(ErrorCategory::Internal, e.what());  // looked for again, as when missing
    }
  });
  if (failure && failure->Category() == ErrorCategory::Usage) throw *failure;
  Watch();
  if (!failure) return Found(identity, usb);
  ConditionsChanged();
  lastReason_ = Reason(failure->Why());
  Event("no generator yet: " + lastReason_ + "; looking for it");
  Search();
}

void Instrument::Found(const device::Identity& identity, const UsbDevice& usb) {
  if (const std::string refusal = device::Refusal(identity, force_); !refusal.empty()) {
    // Its clock is unknown: every frequency would be wrong. Let go, and not looked for again.
    presence_ = Presence::Refused;
    lastReason_ = "the device at " + Where(usb) + ": " + refusal;
    Event(lastReason_);
    worker_.Submit([this] { generator_.reset(); });
    ConditionsChanged();
    return;
  }
  presence_ = Presence::Present;
  identity_ = identity;
  usb_ = usb;
  word_.reset();
  stored_.reset();
  hertz_.reset();
  lastReason_.clear();
  // A generator starts at its stored word: OFF holds it at 0 again.
  if (!outputOn_) OnDevice([](device::Generator& g) { g.SetWord(0); }, [](const Error*) {});
  if (!found_ && !correctionSet_ && calibrations_) correction_ = calibrations_->For(usb.serial, usb.path);
  Event(std::string(found_ ? "generator back at " : "generator at ") + Where(usb) + ": " + device::ModelText(identity) +
        (correction_ != 0 ? ", clock correction " + domain::CorrectionText(correction_) + " ppm" : ""));
  found_ = true;
  ConditionsChanged();
  // What it holds, and so what its output starts at, known from the start.
  if (identity.Identified())
    StoredWord([this](const Error* failure, TuningWord stored) {
      if (failure || word_) return;
      word_ = stored;
      Changed();
    });
}

std::uint16_t Instrument::OperationCondition() const {
  return static_cast<std::uint16_t>((sweep_.Running() ? OperationSweeping : 0) |
                                    (sweep_.WaitsForTrigger() ? OperationWaitingForTrigger : 0));
}

std::uint16_t Instrument::QuestionableCondition() const { return Present() ? 0 : QuestionableGeneratorMissing; }

void Instrument::Attach(std::weak_ptr<Registers> registers) {
  if (const auto r = registers.lock()) {
    // From the conditions as they are now: attaching is no transition.
    r->operation.condition = OperationCondition();
    r->questionable.condition = QuestionableCondition();
  }
  attached_.push_back(std::move(registers));
}

void Instrument::SetCorrection(std::int64_t correction, const std::string& by) {
  correctionSet_ = true;
  if (correction == correction_) return;
  correction_ = correction;
  Event("clock correction " + domain::CorrectionText(correction) + " ppm, set by " + by);
  Changed();
}

Instrument::Snapshot Instrument::State() const {
  const auto& runner = sweep_.runner;
  return {Present(),
          identity_,
          usb_,
          word_,
          stored_,
          sweep_.Running(),
          Armed(),
          outputOn_,
          Conversion(),
          runner ? runner->PointsSent() : 0,
          runner ? runner->TotalPoints() : 0};
}

std::vector<Instrument::SentPoint> Instrument::SweepPoints(std::size_t from) const {
  if (from >= sweepPoints_.size()) return {};
  return {sweepPoints_.begin() + static_cast<std::ptrdiff_t>(from), sweepPoints_.end()};
}

void Instrument::Changed() {
  for (const auto& watcher : watchers_) watcher();
}

void Instrument::ConditionsChanged() {
  Changed();
  const std::uint16_t operation = OperationCondition(), questionable = QuestionableCondition();
  std::erase_if(attached_, [](const std::weak_ptr<Registers>& r) { return r.expired(); });
  for (const auto& weak : attached_) {
    const auto r = weak.lock();
    r->operation.Update(operation);
    r->questionable.Update(questionable);
  }
}

void Instrument::Fail(const Error& e) {
  if (e.Category() != ErrorCategory::Device || !MeansMissing(e.Why().cause)) return;
  if (presence_ == Presence::Present) {
    Event("generator lost: " + Reason(e.Why()));
    presence_ = Presence::Absent;
  }
  lastReason_ = Reason(e.Why());
  word_.reset();
  stored_.reset();
  hertz_.reset();
  ConditionsChanged();
  Search();
}

// Tries again every SearchInterval while the generator is away: back within that time.
void Instrument::Search() {
  if (presence_ != Presence::Absent) return;
  presence_ = Presence::Searching;
  searchTimer_.expires_after(SearchInterval);
  searchTimer_.async_wait([this](const std::error_code& error) {
    if (error || presence_ == Presence::ShutDown) return;
    worker_.Submit([this] {
      std::optional<device::Identity> identity;
      UsbDevice usb;
      try {
        if (!generator_) {
          generator_ = device::Generator::Open(bus_, choice_, timeouts_);
          Opened();
        } else if (!generator_->Reopen()) {
          throw DeviceError(generator_->LastDiagnosis());
        }
        identity = generator_->Id();
        usb = generator_->Usb();
      } catch (...) {
        // Not found this time: looked for again later, whatever went wrong.
      }
      asio::post(io_, [this, identity, usb] {
        if (presence_ == Presence::ShutDown) return;
        presence_ = Presence::Absent;
        if (identity)
          Found(*identity, usb);
        else
          Search();
      });
    });
  });
}

void Instrument::Watch() {
  watchTimer_.expires_after(WatchInterval);
  watchTimer_.async_wait([this](const std::error_code& error) {
    if (error || presence_ == Presence::ShutDown) return;
    const bool idle =
        Present() && inDevice_ == 0 && !sweep_.Running() && SteadyClock::now() - lastExchange_ >= WatchInterval;
    // A lost generator is noticed by the failure (Fail), and then looked for.
    if (idle) OnDevice([](device::Generator& g) { g.Identify(); }, [](const Error*) {});
    Watch();
  });
}

void Instrument::OnDevice(std::function<void(device::Generator&)> work, Done then, bool urgent) {
  if (!Present()) {
    return asio::post(io_, [this, then = std::move(then)] {
      const Error missing = Missing();
      then(&missing);
    });
  }
  ++inDevice_;
  auto job = [this, work = std::move(work), then = std::move(then)]() mutable {
    std::optional<Error> failure;
    try {
      if (!generator_ || generator_->Lost())
        throw DeviceError(generator_ ? generator_->LastDiagnosis() : Diagnosis{LinkCause::NoGenerator, {}, {}, 0});
      work(*generator_);
    } catch (const Error& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = Error(ErrorCategory::Internal, e.what());
    } catch (...) {
      failure = Error(ErrorCategory::Internal, "an unknown exception");
    }
    asio::post(io_, [this, failure = std::move(failure), then = std::move(then)] {
      --inDevice_;
      lastExchange_ = SteadyClock::now();
      if (presence_ == Presence::ShutDown) return;
      if (failure) Fail(*failure);
      then(failure ? &*failure : nullptr);
    });
  };
  if (urgent)
    worker_.SubmitUrgent(std::move(job));
  else
    worker_.Submit(std::move(job));
}

void Instrument::Word(std::function<void(const Error*, TuningWord)> done) {
  // Until something is set, the output is what the generator starts with: its stored word.
  if (word_) {
    return asio::post(io_, [word = *word_, done = std::move(done)] { done(nullptr, word); });
  }
  StoredWord([this, done = std::move(done)](const Error* failure, TuningWord stored) {
    if (!failure && !word_) word_ = stored;
    done(failure, failure ? 0 : *word_);
  });
}

void Instrument::SetWord(TuningWord word, Done done) {
  if (!outputOn_) {
    return Defer([this, word, done = std::move(done)] {
      word_ = word, hertz_.reset(), Changed();
      done(nullptr);
    });
  }
  OnDevice([word](device::Generator& g) { g.SetWord(word); },
           [this, word, done = std::move(done)](const Error* failure) {
             if (!failure) word_ = word, hertz_.reset(), Changed();
             done(failure);
           });
}

void Instrument::SetOutput(bool on, Done done) {
  if (on == outputOn_) return Defer([done = std::move(done)] { done(nullptr); });
  if (on) {
    // The present word again: read when not known yet, as the output starts at the stored one.
    outputOn_ = true;
    return Word([this, done = std::move(done)](const Error* failure, TuningWord word) mutable {
      if (failure) return outputOn_ = false, done(failure);
      SetWord(word, [this, hertz = hertz_, done = std::move(done)](const Error* e) {
        if (e)
          outputOn_ = false;
        else
          hertz_ = hertz;  // FREQuency UP steps from what was asked for, as before
        Changed();
        done(e);
      });
    });
  }
  Word([this, done = std::move(done)](const Error* failure, TuningWord present) mutable {
    if (failure) return done(failure);
    OnDevice([](device::Generator& g) { g.SetWord(0); },
             [this, present, done = std::move(done)](const Error* e) {
               if (!e) outputOn_ = false, word_ = present, Changed();
               done(e);
             });
  });
}

void Instrument::SetFrequency(const Decimal& hertz, TuningWord word, Done done) {
  SetWord(word, [this, hertz, word, done = std::move(done)](const Error* failure) {
    if (!failure && word_ == word) hertz_ = hertz;
    done(failure);
  });
}

void Instrument::StoredWord(std::function<void(const Error*, TuningWord)> done) {
  auto stored = std::make_shared<TuningWord>(0);
  OnDevice([stored](device::Generator& g) { *stored = g.ReadStoredWord(); },
           [this, stored, done = std::move(done)](const Error* failure) {
             if (!failure && stored_ != *stored) stored_ = *stored, Changed();
             done(failure, *stored);
           });
}

void Instrument::Store(Done done) {
  Word([this, done = std::move(done)](const Error* failure, TuningWord word) mutable {
    if (failure) return done(failure);
    OnDevice([word](device::Generator& g) { g.StoreWord(word); },
             [this, word, done = std::move(done)](const Error* e) mutable {
               if (!e) stored_ = word, Changed();
               done(e);
             });
  });
}

void Instrument::Recall(Done done) {
  StoredWord([this, done = std::move(done)](const Error* failure, TuningWord stored) mutable {
    if (failure) return done(failure);
    SetWord(stored, std::move(done));
  });
}

void Instrument::SelfTest(std::function<void(int)> done) {
  // 1: the generator is missing; 2: it is not an Ondix-1; 3: it failed to answer or its
  // registers read back differently.
  if (!Present()) return asio::post(io_, [done = std::move(done)] { done(1); });
  auto result = std::make_shared<int>(0);
  OnDevice(
      [result](device::Generator& g) {
        if (!g.Identify().Identified()) {
          *result = 2;
          return;
        }
        const TuningWord first = g.ReadStoredWord();
        if (g.ReadStoredWord() != first) *result = 3;
      },
      [this, result, done = std::move(done)](const Error* failure) { done(failure ? (Present() ? 3 : 1) : *result); });
}

void Instrument::Initiate(Done done, std::weak_ptr<Registers> starter) {
  if (Busy()) {
    const Error busy = UsageError("a sweep is running or armed: ABORt it first", Fault::Conflict);
    return asio::post(io_, [busy, done = std::move(done)] { done(&busy); });
  }
  Plan();  // settings that make no sweep are refused now, not at *TRG
  sweep_.starter = std::move(starter);
  if (settings.trigger != TriggerSource::Bus) return StartSweep(std::move(done));
  sweep_.phase = SweepControl::Phase::Armed;
  Event("sweep armed: waiting for *TRG");
  ConditionsChanged();
  asio::post(io_, [done = std::move(done)] { done(nullptr); });
}

bool Instrument::Trigger(Done done) {
  using Phase = SweepControl::Phase;
  if (sweep_.phase == Phase::AwaitingTrigger) {
    Fire(sweep_.runner->Next(), sweep_.run);
    ConditionsChanged();
    Defer([done = std::move(done)] { done(nullptr); });
    return true;
  }
  if (sweep_.phase != Phase::Armed) return false;
  sweep_.triggeredStart = true;
  StartSweep(std::move(done));
  return true;
}

Instrument::PassPlan Instrument::Plan() const {
  PassPlan plan;
  const bool listed = mode == FrequencyMode::List;
  const StepSize step = Conversion().Step();
  plan.words = listed ? list.Words(step) : settings.Words(step);
  plan.dwells = listed ? list.dwells : std::vector{settings.dwell};
  if (listed && plan.dwells.size() > 1 && list.down) std::reverse(plan.dwells.begin(), plan.dwells.end());
  plan.passes = settings.continuous ? 0 : (listed ? list.count : settings.count).value_or(0);
  if (settings.trigger == TriggerSource::Timer) plan.period = settings.timer;
  return plan;
}

void Instrument::StartSweep(Done done) {
  auto plan = std::make_shared<PassPlan>(Plan());
  sweep_.phase = SweepControl::Phase::Starting;
  const unsigned run = ++sweep_.run;
  StoredWord([this, plan, run, done = std::move(done)](const Error* failure, TuningWord stored) mutable {
    if (run != sweep_.run) return done(nullptr);  // aborted before it began
    if (failure) {
      sweep_.phase = SweepControl::Phase::Idle;
      sweep_.triggeredStart = false;
      ConditionsChanged();
      for (auto& waiter : std::exchange(idleWaiters_, {})) waiter.second(nullptr);
      return done(failure);
    }
    sweepStart_ = SteadyClock::now();
    sweepPoints_.clear();
    sweep_.runner =
        std::make_unique<domain::SweepRunner>(std::move(plan->words), plan->dwells, plan->passes, stored, sweepStart_);
    if (plan->period) sweep_.runner->StartPassesEvery(*plan->period);
    ++sweep_.run;
    sweep_.error.reset();
    sweep_.stopRequested = false;
    Event("sweep started: " + std::to_string(sweep_.runner->PointsPerPass()) + " points" +
          (plan->passes == 0 ? ", until aborted" : ""));
    NextStep();
    ConditionsChanged();
    done(nullptr);
  });
}

void Instrument::EndAfterThisPass() {
  if (sweep_.runner) sweep_.runner->EndAfterThisPass();
}

// Each point on its own deadline from the start, so that the sweep does not drift; sessions are
// served between points, and a point goes to the generator before any other waiting exchange.
void Instrument::NextStep() {
  using Phase = SweepControl::Phase;
  domain::SweepRunner& runner = *sweep_.runner;
  if (runner.Finished()) {
    const std::optional<Error> failure = std::exchange(sweep_.error, std::nullopt);
    return EndSweep(failure ? &*failure : nullptr);
  }
  const domain::SweepRunner::Step step = runner.Next();
  const unsigned run = sweep_.run;
  // Stepped by triggers: each point, and the end after the last, waits for one, unless the
  // sweep was ended otherwise (ABORt, a failure). The trigger that started it is the first's.
  if (settings.pointTrigger && runner.Result() == domain::SweepRunner::Outcome::Running) {
    if (!std::exchange(sweep_.triggeredStart, false)) {
      sweep_.phase = Phase::AwaitingTrigger;
      return ConditionsChanged();
    }
    return Fire(step, run);
  }
  sweep_.triggeredStart = false;
  sweep_.phase = Phase::Waiting;
  sweepTimer_.expires_at(step.due);
  sweepTimer_.async_wait([this, step, run](const std::error_code& error) {
    if (error || presence_ == Presence::ShutDown || run != sweep_.run) return;
    Fire(step, run);
  });
}

// Carries out a step now: a point to the generator before any other waiting exchange, or the
// end with the output put back.
void Instrument::Fire(const domain::SweepRunner::Step& step, unsigned run) {
  if (!step.word) {
    sweep_.runner->Done(SteadyClock::now());
    return NextStep();
  }
  auto sent = std::make_shared<SteadyClock::time_point>();
  const TuningWord word = *step.word;
  sweep_.phase = SweepControl::Phase::Sending;
  OnDevice(
      [sent, word](device::Generator& g) {
        *sent = SteadyClock::now();
        g.SetWord(word);
      },
      [this, sent, word, run](const Error* failure) {
        if (run != sweep_.run) return;
        domain::SweepRunner& runner = *sweep_.runner;
        if (failure) {
          if (!sweep_.error) sweep_.error = *failure;
          runner.Failed();
        } else {
          word_ = word;
          hertz_.reset();
          runner.Done(*sent);
          if (sweepPoints_.size() < MaxKeptPoints) sweepPoints_.push_back({*sent - sweepStart_, word});
          Changed();
        }
        if (std::exchange(sweep_.stopRequested, false)) runner.Stop(SteadyClock::now());
        NextStep();
      },
      true);
}

void Instrument::EndSweep(const Error* failure) {
  std::unique_ptr<domain::SweepRunner> runner = std::move(sweep_.runner);
  sweepTimer_.cancel();
  ++sweep_.run;
  sweep_.phase = SweepControl::Phase::Idle;
  const char* how = runner->Result() == domain::SweepRunner::Outcome::Completed ? "ended"
                    : runner->Result() == domain::SweepRunner::Outcome::Stopped ? "aborted"
                                                                                : "ended: the generator failed";
  const domain::SweepTiming& t = runner->Timing();
  char timing[160];
  std::snprintf(timing, sizeof timing, "%llu points, period %.3f ms, lateness mean %.0f us, worst %.0f us",
                static_cast<unsigned long long>(t.Points()), static_cast<double>(t.MeanPeriod().count()) / 1e6,
                static_cast<double>(t.MeanLateness().count()) / 1e3,
                static_cast<double>(t.WorstLateness().count()) / 1e3);
  Event(std::string("sweep ") + how + ": " + timing);
  ConditionsChanged();
  // The error goes once to each session that started the sweep or waits for it.
  auto waiters = std::exchange(idleWaiters_, {});
  if (failure) {
    std::vector<std::shared_ptr<Registers>> told;
    const auto tell = [&](const std::weak_ptr<Registers>& who) {
      const auto registers = who.lock();
      if (!registers || std::find(told.begin(), told.end(), registers) != told.end()) return;
      registers->Push(ScpiErrorOf(*failure));
      told.push_back(registers);
    };
    tell(sweep_.starter);
    for (const auto& waiter : waiters) tell(waiter.first);
  }
  sweep_.starter.reset();
  for (auto& waiter : waiters) waiter.second(failure);
}

void Instrument::AbortSweep() {
  using Phase = SweepControl::Phase;
  switch (sweep_.phase) {
    case Phase::Idle: return;
    case Phase::Starting:
    case Phase::Armed:
      Event(sweep_.phase == Phase::Starting ? "sweep aborted before it began" : "sweep disarmed");
      ++sweep_.run;
      sweep_.phase = Phase::Idle;
      sweep_.triggeredStart = false;
      sweep_.starter.reset();
      ConditionsChanged();
      for (auto& waiter : std::exchange(idleWaiters_, {})) waiter.second(nullptr);
      return;
    case Phase::Sending:
      sweep_.stopRequested = true;  // the point on its way is counted first
      return;
    case Phase::Waiting:
    case Phase::AwaitingTrigger:
      sweep_.runner->Stop(SteadyClock::now());
      sweepTimer_.cancel();
      ++sweep_.run;
      NextStep();
      ConditionsChanged();
      return;
  }
}

void Instrument::WhenIdle(std::weak_ptr<Registers> who, std::function<void(const Error*)> then) {
  if (!Busy()) return then(nullptr);
  idleWaiters_.emplace_back(std::move(who), std::move(then));
}

void Instrument::Shutdown(bool recall) {
  if (presence_ == Presence::ShutDown) return;
  // Nothing a session asked for runs after this: its waiting exchanges and its waiters go first.
  presence_ = Presence::ShutDown;
  idleWaiters_.clear();
  searchTimer_.cancel();
  sweepTimer_.cancel();
  watchTimer_.cancel();
  worker_.DropPending();
  const std::unique_ptr<domain::SweepRunner> runner = std::move(sweep_.runner);
  const unsigned run = sweep_.run + 1;
  sweep_ = {};
  sweep_.run = run;  // whatever of the sweep is still on its way does nothing
  if (runner) {
    Event("sweep ended by the server's stop: " + std::to_string(runner->PointsSent()) + " points");
    recall = true;  // a sweep's point is no output to leave
  }
  // What the window would show at its next start is what the output is left at.
  worker_.RunAndWait([this, recall] {
    try {
      if (recall && generator_ && !generator_->Lost()) generator_->SetWord(generator_->ReadStoredWord());
    } catch (...) {
      // Stopping goes on: the output stays where it is.
    }
  });
  worker_.Stop();
}

}  // namespace ondix::scpi
