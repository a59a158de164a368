#include "scpi/instrument.h"

#include <cstdio>

#include "protocol/diagnosis.h"

namespace ondix::scpi {

namespace {

bool MeansGone(LinkCause cause) {
  return cause == LinkCause::Unplugged || cause == LinkCause::NoGenerator || cause == LinkCause::NoLibrary ||
         cause == LinkCause::AccessDenied || cause == LinkCause::Busy;
}

// What went wrong, without the remedy meant for a person at the window: the server looks for
// the generator again itself.
std::string Reason(const Diagnosis& why) {
  std::string text = Explain(why, Language::English).reason;
  if (const std::string call = FailedCall(why); !call.empty()) text += " (" + call + ")";
  return text;
}

std::string Where(const device::Generator& g) {
  return g.Usb().path + (g.Usb().serial.empty() ? "" : " (serial " + g.Usb().serial + ")");
}

}  // namespace

struct Instrument::Sweep {
  explicit Sweep(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::vector<TuningWord> words;
  TuningWord restore = 0;
  std::size_t index = 0, total = 0;  // total 0: until aborted
  Clock::time_point start;
  cli::SweepTiming timing;
};

Instrument::Instrument(asio::io_context& io, std::string choice, device::Timeouts timeouts, ServerLog& log)
    : io_(io), choice_(std::move(choice)), timeouts_(timeouts), log_(log), searchTimer_(io) {}

Instrument::~Instrument() = default;

void Instrument::Start() {
  try {
    generator_ = device::Generator::Open(choice_, timeouts_);
    Found();
  } catch (const device::DeviceError& e) {
    lastReason_ = Reason(e.diagnosis);
    log_.Event("no generator yet: " + lastReason_ + "; looking for it");
    Search();
  }
}

std::string Instrument::Serial() const {
  return generator_ && !generator_->Usb().serial.empty() ? generator_->Usb().serial : "0";
}

void Instrument::Found() {
  lost_ = false;
  word_.reset();
  lastReason_.clear();
  log_.Event("generator at " + Where(*generator_) + ": model " + std::to_string(generator_->Id().model) +
             (generator_->Id().Identified() ? " MHz" : ", not an Ondix-1"));
}

void Instrument::Lost(const device::DeviceError& e) {
  if (!MeansGone(e.diagnosis.cause)) return;
  if (!lost_) log_.Event("generator lost: " + Reason(e.diagnosis));
  lost_ = true;
  lastReason_ = Reason(e.diagnosis);
  word_.reset();
  if (sweep_) EndSweep("ended: the generator was lost");
  Search();
}

// Tries again every SearchInterval while the generator is away: back within that time.
void Instrument::Search() {
  searchTimer_.expires_after(SearchInterval);
  searchTimer_.async_wait([this](const std::error_code& error) {
    if (error || !lost_) return;
    try {
      if (!generator_) generator_ = device::Generator::Open(choice_, timeouts_);
      else if (!generator_->Reopen()) throw device::DeviceError(generator_->LastDiagnosis());
      Found();
    } catch (const device::DeviceError&) {
      Search();
    } catch (const device::ChoiceError&) {
      Search();
    }
  });
}

template <typename F>
auto Instrument::Use(F&& work) {
  if (!Present())
    throw InstrumentError({HardwareMissing, lastReason_.empty() ? "no generator" : lastReason_});
  try {
    return work(*generator_);
  } catch (const device::DeviceError& e) {
    Lost(e);
    const bool gone = MeansGone(e.diagnosis.cause) || e.diagnosis.cause == LinkCause::UnknownModel;
    throw InstrumentError({gone ? HardwareMissing : HardwareError, Reason(e.diagnosis)});
  }
}

TuningWord Instrument::Word() {
  // Until something is set, the output is what the generator starts with: its stored word.
  if (!word_) word_ = StoredWord();
  return *word_;
}

void Instrument::SetWord(TuningWord word) {
  Use([&](device::Generator& g) { g.SetWord(word); });
  word_ = word;
}

TuningWord Instrument::StoredWord() {
  return Use([&](device::Generator& g) {
    if (!g.Id().Identified()) {
      const Diagnosis why{LinkCause::UnknownModel, {}, {}, g.Id().model};
      throw device::DeviceError(why);
    }
    return g.ReadStoredWord();
  });
}

void Instrument::StoreWord() {
  const TuningWord word = Word();
  Use([&](device::Generator& g) { g.StoreWord(word); });
}

void Instrument::Recall() { SetWord(StoredWord()); }

bool Instrument::SelfTest() {
  return Use([&](device::Generator& g) {
    g.Identify();
    if (!g.Id().Identified()) return false;
    const TuningWord first = g.ReadStoredWord();
    return g.ReadStoredWord() == first;
  });
}

void Instrument::StartSweep() {
  cli::SweepPlan plan{settings.start, settings.stop, {}, settings.points, settings.logarithmic};
  auto sweep = std::make_unique<Sweep>(io_);
  sweep->words = cli::SweepWords(plan, ConversionClock());
  sweep->restore = StoredWord();
  sweep->total = settings.count ? *settings.count * sweep->words.size() : 0;
  sweep->start = Clock::now();
  sweep_ = std::move(sweep);
  log_.Event("sweep started: " + std::to_string(sweep_->words.size()) + " points");
  NextPoint();
}

// Each point on its own deadline from the start, so that the sweep does not drift; sessions are
// served between points.
void Instrument::NextPoint() {
  Sweep& s = *sweep_;
  const auto deadline = s.start + settings.dwell * static_cast<long long>(s.index);
  s.timer.expires_at(deadline);
  s.timer.async_wait([this, deadline](const std::error_code& error) {
    if (error || !sweep_) return;
    Sweep& s = *sweep_;
    const auto sent = Clock::now();
    try {
      SetWord(s.words[s.index % s.words.size()]);
    } catch (const InstrumentError&) {
      if (sweep_) EndSweep("ended: the generator failed");
      return;
    }
    s.timing.Point(deadline, sent);
    if (++s.index == s.total) return EndSweep("ended");
    NextPoint();
  });
}

void Instrument::EndSweep(const char* how) {
  std::unique_ptr<Sweep> s = std::move(sweep_);
  s->timer.cancel();
  if (Present()) {
    try {
      SetWord(s->restore);
    } catch (const InstrumentError&) {
    }
  }
  char timing[160];
  std::snprintf(timing, sizeof timing, "%zu points, period %.3f ms, lateness mean %.0f us, worst %.0f us",
                s->timing.Points(), s->timing.MeanPeriod().count() / 1e6, s->timing.MeanLateness().count() / 1e3,
                s->timing.WorstLateness().count() / 1e3);
  log_.Event(std::string("sweep ") + how + ": " + timing);
  for (auto& waiter : std::exchange(idleWaiters_, {})) waiter();
}

void Instrument::AbortSweep() {
  if (sweep_) EndSweep("aborted");
}

void Instrument::WhenIdle(std::function<void()> then) {
  if (!sweep_) return then();
  idleWaiters_.push_back(std::move(then));
}

void Instrument::Shutdown() {
  searchTimer_.cancel();
  if (sweep_) EndSweep("ended by the server's stop");
  idleWaiters_.clear();
  // What the window would show at its next start is what the output is left at.
  if (Present()) {
    try {
      Recall();
    } catch (const InstrumentError&) {
    }
  }
}

}  // namespace ondix::scpi
