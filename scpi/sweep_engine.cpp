#include "scpi/sweep_engine.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cstdio>

#include "scpi/errors.h"

namespace ondix::scpi {

namespace {
// A page plots a sweep's points as they come; beyond these, only the latest are shown.
constexpr std::size_t MaxKeptPoints = 100000;
}  // namespace

Error SweepBusy() { return UsageError("a sweep is running or armed: ABORt it first", Fault::Conflict); }

SweepEngine::SweepEngine(asio::io_context& io, SweepDevice& device, std::function<PassPlan()> plan)
    : io_(io), device_(device), plan_(std::move(plan)), timer_(io) {}

void SweepEngine::Initiate(Done done, std::weak_ptr<Registers> starter) {
  if (Busy()) {
    return asio::post(io_, [busy = SweepBusy(), done = std::move(done)] { done(&busy); });
  }
  const PassPlan plan = plan_();  // settings that make no sweep are refused now, not at *TRG
  starter_ = std::move(starter);
  if (!plan.startOnTrigger) return Start(std::move(done));
  phase_ = Phase::Armed;
  device_.SweepEvent("sweep armed: waiting for *TRG");
  device_.SweepStateChanged();
  asio::post(io_, [done = std::move(done)] { done(nullptr); });
}

bool SweepEngine::Trigger(Done done) {
  if (phase_ == Phase::AwaitingTrigger) {
    Fire(runner_->Next(), run_);
    device_.SweepStateChanged();
    asio::post(io_, [done = std::move(done)] { done(nullptr); });
    return true;
  }
  if (phase_ != Phase::Armed) return false;
  triggeredStart_ = true;
  Start(std::move(done));
  return true;
}

void SweepEngine::Start(Done done) {
  auto plan = std::make_shared<PassPlan>(plan_());
  phase_ = Phase::Starting;
  const unsigned run = ++run_;
  device_.ReadStored([this, plan, run, done = std::move(done)](const Error* failure, TuningWord stored) mutable {
    if (run != run_) return done(nullptr);  // aborted before it began
    if (failure) {
      phase_ = Phase::Idle;
      triggeredStart_ = false;
      device_.SweepStateChanged();
      Settle(nullptr);
      return done(failure);
    }
    start_ = SteadyClock::now();
    points_.clear();
    runner_ = std::make_unique<domain::SweepRunner>(std::move(plan->words), plan->dwells, plan->passes, stored, start_);
    if (plan->period) runner_->StartPassesEvery(*plan->period);
    pointTrigger_ = plan->pointTrigger;
    ++run_;
    error_.reset();
    stopRequested_ = false;
    device_.SweepEvent("sweep started: " + std::to_string(runner_->PointsPerPass()) + " points" +
                       (plan->passes == 0 ? ", until aborted" : ""));
    NextStep();
    device_.SweepStateChanged();
    done(nullptr);
  });
}

void SweepEngine::EndAfterThisPass() {
  if (runner_) runner_->EndAfterThisPass();
}

// Each point on its own deadline from the start, so that the sweep does not drift; sessions are
// served between points, and a point goes to the generator before any other waiting exchange.
void SweepEngine::NextStep() {
  domain::SweepRunner& runner = *runner_;
  if (runner.Finished()) {
    const std::optional<Error> failure = std::exchange(error_, std::nullopt);
    return End(failure ? &*failure : nullptr);
  }
  const domain::SweepRunner::Step step = runner.Next();
  const unsigned run = run_;
  // Stepped by triggers: each point, and the end after the last, waits for one, unless the
  // sweep was ended otherwise (ABORt, a failure). The trigger that started it is the first's.
  if (pointTrigger_ && runner.Result() == domain::SweepRunner::Outcome::Running) {
    if (!std::exchange(triggeredStart_, false)) {
      phase_ = Phase::AwaitingTrigger;
      return device_.SweepStateChanged();
    }
    return Fire(step, run);
  }
  triggeredStart_ = false;
  phase_ = Phase::Waiting;
  timer_.expires_at(step.due);
  timer_.async_wait([this, step, run](const std::error_code& error) {
    if (error || stopped_ || run != run_) return;
    Fire(step, run);
  });
}

// Carries out a step now: a point to the generator, or the end with the output put back.
void SweepEngine::Fire(const domain::SweepRunner::Step& step, unsigned run) {
  if (!step.word) {
    runner_->Done(SteadyClock::now());
    return NextStep();
  }
  const TuningWord word = *step.word;
  phase_ = Phase::Sending;
  device_.SendPoint(word, [this, word, run](const Error* failure, SteadyClock::time_point sent) {
    if (run != run_ || stopped_) return;
    domain::SweepRunner& runner = *runner_;
    if (failure) {
      if (!error_) error_ = *failure;
      runner.Failed();
    } else {
      runner.Done(sent);
      if (points_.size() < MaxKeptPoints) points_.push_back({sent - start_, word});
    }
    if (std::exchange(stopRequested_, false)) runner.Stop(SteadyClock::now());
    NextStep();
  });
}

void SweepEngine::End(const Error* failure) {
  std::unique_ptr<domain::SweepRunner> runner = std::move(runner_);
  timer_.cancel();
  ++run_;
  phase_ = Phase::Idle;
  const char* how = runner->Result() == domain::SweepRunner::Outcome::Completed ? "ended"
                    : runner->Result() == domain::SweepRunner::Outcome::Stopped ? "aborted"
                                                                                : "ended: the generator failed";
  const domain::SweepTiming& t = runner->Timing();
  char timing[160];
  std::snprintf(timing, sizeof timing, "%llu points, period %.3f ms, lateness mean %.0f us, worst %.0f us",
                static_cast<unsigned long long>(t.Points()), static_cast<double>(t.MeanPeriod().count()) / 1e6,
                static_cast<double>(t.MeanLateness().count()) / 1e3,
                static_cast<double>(t.WorstLateness().count()) / 1e3);
  device_.SweepEvent(std::string("sweep ") + how + ": " + timing);
  device_.SweepStateChanged();
  Settle(failure);
}

void SweepEngine::Settle(const Error* failure) {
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
    tell(starter_);
    for (const auto& waiter : waiters) tell(waiter.first);
  }
  starter_.reset();
  for (auto& waiter : waiters) waiter.second(failure);
}

void SweepEngine::Abort() {
  switch (phase_) {
    case Phase::Idle: return;
    case Phase::Starting:
    case Phase::Armed:
      device_.SweepEvent(phase_ == Phase::Starting ? "sweep aborted before it began" : "sweep disarmed");
      ++run_;
      phase_ = Phase::Idle;
      triggeredStart_ = false;
      device_.SweepStateChanged();
      Settle(nullptr);
      return;
    case Phase::Sending:
      stopRequested_ = true;  // the point on its way is counted first
      return;
    case Phase::Waiting:
    case Phase::AwaitingTrigger:
      runner_->Stop(SteadyClock::now());
      timer_.cancel();
      ++run_;
      NextStep();
      device_.SweepStateChanged();
      return;
  }
}

void SweepEngine::WhenIdle(std::weak_ptr<Registers> who, std::function<void(const Error*)> then) {
  if (!Busy()) return then(nullptr);
  idleWaiters_.emplace_back(std::move(who), std::move(then));
}

bool SweepEngine::Shutdown(std::string& how) {
  stopped_ = true;
  idleWaiters_.clear();
  timer_.cancel();
  ++run_;
  phase_ = Phase::Idle;
  starter_.reset();
  const std::unique_ptr<domain::SweepRunner> runner = std::move(runner_);
  if (!runner) return false;
  how = "sweep ended by the server's stop: " + std::to_string(runner->PointsSent()) + " points";
  return true;
}

std::vector<SweepEngine::SentPoint> SweepEngine::Points(std::size_t from) const {
  if (from >= points_.size()) return {};
  return {points_.begin() + static_cast<std::ptrdiff_t>(from), points_.end()};
}

}  // namespace ondix::scpi
