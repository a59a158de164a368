/*
 * Keeps one generator served from the event loop, while every exchange with it runs on worker_,
 * the device thread. OnDevice is the way work reaches the generator: the job runs there, and its
 * result comes back to the loop. On the loop, Fail turns a lost link into a search, and then the
 * caller's callback follows. Presence moves among Absent, Searching, Adopting, Present, Refused
 * and ShutDown; Search, Found and Adopt move it, and Shutdown ends it. word_, stored_ and hertz_
 * cache what the generator holds and are cleared whenever it is found or lost.
 */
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

// What went wrong, without the remedy meant for a person at the window: the server looks for
// the generator again itself.
std::string Reason(const Diagnosis& why) {
  // When the diagnosis names a failed call, that call goes in parentheses after the reason.
  std::string text = Explain(why, Language::English).reason;
  if (const std::string call = FailedCall(why); !call.empty()) text += " (" + call + ")";
  return text;
}

std::string Where(const UsbDevice& usb) {
  return usb.path + (usb.serial.empty() ? "" : " (serial " + usb.serial + ")");
}

}  // namespace

std::vector<TuningWord> SweepSettings::Words(const StepSize& conversion) const {
  // A step, when one is given, decides the points, so points is passed only when there is no step.
  domain::SweepPlan plan{start, stop, step, step ? std::nullopt : std::optional(points), logarithmic};
  std::vector<TuningWord> words = domain::SweepWords(plan, conversion);
  if (down) std::reverse(words.begin(), words.end());
  return words;
}

std::vector<TuningWord> ListSettings::Words(const StepSize& step) const {
  if (frequencies.empty()) throw UsageError("the list is empty: give LIST:FREQuency", Fault::Conflict);
  // Example: three frequencies with two dwells is refused with "LIST:DWELl has 2 values for 3
  // points"; a single dwell serves every point.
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
      sweep_(io, *this, [this] { return Plan(); }),
      searchTimer_(io),
      watchTimer_(io),
      lock_(io) {}

// Joins the device thread first, so no job still running can touch members that are being
// destroyed.
Instrument::~Instrument() { worker_.Stop(); }

void Instrument::Defer(std::function<void()> work) { asio::post(io_, std::move(work)); }

Error Instrument::Missing() const {
  // An exchange asked for while no generator is served fails with cause NoGenerator and the last
  // reason that was recorded.
  return DeviceError({LinkCause::NoGenerator, {}, {}, 0}, lastReason_.empty() ? "no generator" : lastReason_);
}

void Instrument::Opened() {
  // Runs on the device thread. Before each exchange of a running job, a waiting urgent job (a
  // sweep point) gets its turn.
  generator_->BeforeEachExchange([this] { worker_.RunUrgentNow(); });
  generator_->AllowUnidentified(force_);
}

void Instrument::Await() {
  // Starts with no generator: the questionable condition is raised at once and the idle check
  // starts.
  lastReason_ = "no generator is attached", lastCause_ = LinkCause::NoGenerator;
  ConditionsChanged();
  Watch();
}

void Instrument::Adopt(std::unique_ptr<device::Generator> generator) {
  if (presence_ == Presence::ShutDown) return;
  presence_ = Presence::Adopting;  // until it is found on the device thread
  Watch();                         // again, if awaiting: the wait before is cancelled
  // The unique_ptr travels in a shared_ptr because a Job is a std::function, which needs a
  // copyable lambda.
  auto held = std::make_shared<std::unique_ptr<device::Generator>>(std::move(generator));
  worker_.Submit([this, held] {
    generator_ = std::move(*held);
    Opened();
    // Id and Usb are read on the device thread, where generator_ is used; Found runs on the loop
    // with copies of them.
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
  // The caller waits for the device thread's outcome; identity, usb and failure are read only
  // after RunAndWait returns.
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
  // A usage error is rethrown for the caller to report. Any other failure only means the generator
  // is not there yet, and it is looked for.
  if (failure && failure->Category() == ErrorCategory::Usage) throw *failure;
  Watch();
  if (!failure) return Found(identity, usb);
  ConditionsChanged();
  lastReason_ = Reason(failure->Why()), lastCause_ = failure->Why().cause;
  Event("no generator yet: " + lastReason_ + "; looking for it");
  Search();
}

void Instrument::Found(const device::Identity& identity, const UsbDevice& usb) {
  if (const std::string refusal = device::Refusal(identity, force_); !refusal.empty()) {
    // Its clock is unknown: every frequency would be wrong. Let go, and not looked for again.
    presence_ = Presence::Refused;
    lastReason_ = "the device at " + Where(usb) + ": " + refusal, lastCause_ = LinkCause::UnknownModel;
    Event(lastReason_);
    // generator_ is only touched inside device-thread jobs, so it is let go there too.
    worker_.Submit([this] { generator_.reset(); });
    ConditionsChanged();
    return;
  }
  presence_ = Presence::Present;
  identity_ = identity;
  usb_ = usb;
  // What was cached belongs to the generator seen before, so it is cleared and read afresh below.
  word_.reset();
  stored_.reset();
  hertz_.reset();
  lastReason_.clear(), lastCause_ = LinkCause::None;
  // A generator starts at its stored word: OFF holds it at 0 again.
  if (!outputOn_) OnDevice([](device::Generator& g) { g.SetWord(0); }, [](const Error*) {});
  // A stored calibration applies only the first time a generator is found, and only if no command
  // has set the correction.
  if (!found_ && !correctionSet_ && calibrations_) correction_ = calibrations_->For(usb.serial, usb.path);
  Event(std::string(found_ ? "generator back at " : "generator at ") + Where(usb) + ": " + device::ModelText(identity) +
        (correction_ != 0 ? ", clock correction " + domain::CorrectionText(correction_) + " ppm" : ""));
  found_ = true;
  ConditionsChanged();
  // What it holds, and so what its output starts at, known from the start.
  if (identity.Identified())
    StoredWord([this](const Error* failure, TuningWord stored) {
      // A word set while this read was on its way wins over the stored one.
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
  // Marked as set even when the value is unchanged, so a calibration found later does not replace
  // what was asked for.
  correctionSet_ = true;
  if (correction == correction_) return;
  correction_ = correction;
  Event("clock correction " + domain::CorrectionText(correction) + " ppm, set by " + by);
  Changed();
}

Instrument::Snapshot Instrument::State() const {
  return {Present(),           identity_, usb_,      word_,        stored_,
          sweep_.Running(),    Armed(),   outputOn_, Conversion(), sweep_.PointsSent(),
          sweep_.TotalPoints()};
}

void Instrument::Changed() {
  for (const auto& watcher : watchers_) watcher();
}

void Instrument::ConditionsChanged() {
  Changed();
  const std::uint16_t operation = OperationCondition(), questionable = QuestionableCondition();
  // Registers of sessions that are gone are dropped first, so every lock below yields a live
  // pointer.
  std::erase_if(attached_, [](const std::weak_ptr<Registers>& r) { return r.expired(); });
  for (const auto& weak : attached_) {
    const auto r = weak.lock();
    // Here the change goes through Update, while Attach sets the condition directly.
    r->operation.Update(operation);
    r->questionable.Update(questionable);
  }
}

void Instrument::Fail(const Error& e) {
  // Only a device error whose cause means missing ends the generator's presence; any other failure
  // goes to the caller alone.
  if (e.Category() != ErrorCategory::Device || !MeansMissing(e.Why().cause)) return;
  if (presence_ == Presence::Present) {
    // Logged once, on the move from Present; a failure while already away only updates the reason.
    Event("generator lost: " + Reason(e.Why()));
    presence_ = Presence::Absent;
  }
  lastReason_ = Reason(e.Why()), lastCause_ = e.Why().cause;
  word_.reset();
  stored_.reset();
  hertz_.reset();
  ConditionsChanged();
  Search();
}

// Tries again every SearchInterval while the generator is away: back within that time.
void Instrument::Search() {
  // Only from Absent: Searching marks a timer that is already set, so a second Fail starts no
  // second search.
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
        // Back to Absent first, so that Search may arm the timer again when nothing was found.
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
    // Example: if the last exchange ended at least one WatchInterval ago, nothing is in flight and
    // no sweep runs, an Identify is sent; any exchange since then puts it off.
    const bool idle =
        Present() && inDevice_ == 0 && !sweep_.Running() && SteadyClock::now() - lastExchange_ >= WatchInterval;
    // A lost generator is noticed by the failure (Fail), and then looked for.
    if (idle) OnDevice([](device::Generator& g) { g.Identify(); }, [](const Error*) {});
    Watch();
  });
}

void Instrument::OnDevice(std::function<void(device::Generator&)> work, Done then, bool urgent) {
  // While a generator is being adopted, a job goes to the device thread behind it: the generator
  // is there by the time the job runs, and the client is not told it is missing.
  if (!Present() && presence_ != Presence::Adopting) {
    // Missing is reported on a later turn of the loop, never inside this call, so callers see the
    // same order either way.
    return asio::post(io_, [this, then = std::move(then)] {
      const Error missing = Missing();
      then(&missing);
    });
  }
  // inDevice_ counts jobs in flight. It drops on the loop when a result comes back, and Watch
  // stays idle while it is not 0.
  ++inDevice_;
  auto job = [this, work = std::move(work), then = std::move(then)]() mutable {
    std::optional<Error> failure;
    try {
      // A generator lost since the job was queued fails with its own diagnosis instead of being
      // used.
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
      // Fail runs before then, so the callback already sees presence as the failure left it. After
      // ShutDown, neither runs.
      if (failure) Fail(*failure);
      then(failure ? &*failure : nullptr);
    });
  };
  // An urgent job goes before the waiting ones, and through the BeforeEachExchange hook it can
  // even run between the exchanges of a job already running.
  if (urgent)
    worker_.SubmitUrgent(std::move(job));
  else
    worker_.Submit(std::move(job));
}

void Instrument::Word(std::function<void(const Error*, TuningWord)> done) {
  // Until something is set, the output is what the generator starts with: its stored word.
  if (word_) {
    // A known word is still handed back on a later turn of the loop, just as a read would be.
    return asio::post(io_, [word = *word_, done = std::move(done)] { done(nullptr, word); });
  }
  StoredWord([this, done = std::move(done)](const Error* failure, TuningWord stored) {
    // A word set while the read was on its way is kept; done gets whatever word_ holds.
    if (!failure && !word_) word_ = stored;
    done(failure, failure ? 0 : *word_);
  });
}

void Instrument::SetWord(TuningWord word, Done done) {
  // With the output off, the generator stays at 0, so the word is only remembered for when the
  // output comes on. Defer keeps done from running inside this call.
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
      // hertz_ is captured now because SetWord clears it on success.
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
  // The present word is read before the 0 is written and is kept as word_, so turning the output
  // on again restores it.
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
    // The exact decimal that was asked for is kept only while word_ is still the word that was
    // sent.
    if (!failure && word_ == word) hertz_ = hertz;
    done(failure);
  });
}

void Instrument::StoredWord(std::function<void(const Error*, TuningWord)> done) {
  // Shared because the device thread writes it and the loop's callback reads it; it stays 0 when
  // the exchange fails.
  auto stored = std::make_shared<TuningWord>(0);
  OnDevice([stored](device::Generator& g) { *stored = g.ReadStoredWord(); },
           [this, stored, done = std::move(done)](const Error* failure) {
             if (!failure && stored_ != *stored) stored_ = *stored, Changed();
             done(failure, *stored);
           });
}

void Instrument::Store(Done done) {
  // Stores the present word; for a generator that was never set, this is its stored word already.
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
  // A failed exchange gives 1 if Fail has meanwhile found the generator missing, and 3 otherwise.
  OnDevice(
      [result](device::Generator& g) {
        if (!g.Identify().Identified()) {
          *result = 2;
          return;
        }
        const TuningWord first = g.ReadStoredWord();
        // Two reads of the same stored word that differ count as registers reading back
        // differently.
        if (g.ReadStoredWord() != first) *result = 3;
      },
      [this, result, done = std::move(done)](const Error* failure) { done(failure ? (Present() ? 3 : 1) : *result); });
}

Instrument::Settings& Instrument::Change() {
  if (Busy()) throw SweepBusy();
  // Those who watch (a page, a device server) learn of it after the change is made.
  if (!std::exchange(settingsTold_, true)) Defer([this] { settingsTold_ = false, Changed(); });
  // settingsTold_ makes several Change calls before the loop's next turn notify the watchers only
  // once.
  return settings_;
}

void Instrument::Reset() {
  AbortSweep();
  settings_ = {};
  // stepIncrement_ is not part of settings_, so it is reset on its own.
  stepIncrement_ = DecimalOf(1000);
}

void Instrument::AbortSweep() {
  // ABORt ends a continuous sweep too, where SCPI-99 would have it start again.
  settings_.sweep.continuous = false;
  sweep_.Abort();
}

void Instrument::EndAfterThisPass() {
  settings_.sweep.continuous = false;
  sweep_.EndAfterThisPass();
}

// Given to sweep_ through the callback set at construction: the words, dwells, pass count and
// triggers of the chosen mode.
PassPlan Instrument::Plan() const {
  const SweepSettings& sweep = settings_.sweep;
  const ListSettings& list = settings_.list;
  const bool listed = settings_.mode == FrequencyMode::List;
  const StepSize step = Conversion().Step();
  PassPlan plan;
  plan.words = listed ? list.Words(step) : sweep.Words(step);
  plan.dwells = listed ? list.dwells : std::vector{sweep.dwell};
  // Example: a list of frequencies a, b, c with dwells 1, 2, 3, run down, becomes c, b, a with
  // dwells 3, 2, 1, so each point keeps its own dwell; a single dwell needs no reversal.
  if (listed && plan.dwells.size() > 1 && list.down) std::reverse(plan.dwells.begin(), plan.dwells.end());
  // passes is 0 for a continuous sweep and when no count is set.
  plan.passes = sweep.continuous ? 0 : (listed ? list.count : sweep.count).value_or(0);
  if (sweep.trigger == TriggerSource::Timer) plan.period = sweep.timer;
  plan.startOnTrigger = sweep.trigger == TriggerSource::Bus;
  plan.pointTrigger = sweep.pointTrigger;
  return plan;
}

void Instrument::SendPoint(TuningWord word, std::function<void(const Error*, SteadyClock::time_point)> done) {
  auto sent = std::make_shared<SteadyClock::time_point>();
  // Sent as urgent, so a point is not held up behind other queued exchanges.
  OnDevice(
      [sent, word](device::Generator& g) {
        *sent = SteadyClock::now();
        g.SetWord(word);
      },
      [this, sent, word, done = std::move(done)](const Error* failure) {
        if (!failure) word_ = word, hertz_.reset();
        done(failure, *sent);
        if (!failure) Changed();
      },
      true);
}

void Instrument::Shutdown(bool recall) {
  if (presence_ == Presence::ShutDown) return;
  // Nothing a session asked for runs after this: its waiting exchanges and its waiters go first.
  presence_ = Presence::ShutDown;
  searchTimer_.cancel();
  watchTimer_.cancel();
  // Drops what waits on the device thread. A job already running still ends, but its result finds
  // ShutDown and calls nothing back.
  worker_.DropPending();
  if (std::string how; sweep_.Shutdown(how)) {
    Event(how);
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
