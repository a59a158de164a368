// The one generator the server owns, shared by every session: the word set, the stored word,
// the sweep, and the search for the generator while it is unplugged. Runs on the server's
// event loop; every call blocks for at most its exchanges.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/sweep.h"
#include "device/generator.h"
#include "scpi/errors.h"
#include "scpi/server_log.h"

namespace ondix::scpi {

struct SweepSettings {
  Decimal start = DecimalOf(1000);
  Decimal stop = DecimalOf(1000000);
  std::size_t points = 11;
  std::chrono::nanoseconds dwell = std::chrono::milliseconds(100);
  bool logarithmic = false;
  std::optional<std::size_t> count = 1;  // none: until aborted
};

// A failed operation, as the error a session reports.
class InstrumentError : public std::runtime_error {
 public:
  explicit InstrumentError(Error e) : std::runtime_error(e.info), error(std::move(e)) {}
  Error error;
};

class Instrument {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto SearchInterval = std::chrono::milliseconds(200);

  Instrument(asio::io_context& io, std::string choice, device::Timeouts timeouts, ServerLog& log);
  ~Instrument();

  // Opens the generator, or starts looking for it. Throws device::ChoiceError when the choice
  // names none of several.
  void Start();
  bool Present() const { return generator_ != nullptr && !lost_; }
  std::string Serial() const;
  ondix::Clock ConversionClock() const { return generator_ ? generator_->ConversionClock() : 0; }

  // Each throws InstrumentError: -241 while the generator is missing or not an Ondix-1, -240
  // when it fails to answer.
  TuningWord Word();            // the word set
  void SetWord(TuningWord word);
  TuningWord StoredWord();
  void StoreWord();             // the word set, into the registers
  void Recall();                // the stored word, to the output
  bool SelfTest();              // identified, and its registers read back

  SweepSettings settings;
  bool sweepMode = false;
  void StartSweep();  // throws InstrumentError, or cli::SweepError for settings that make no sweep
  void AbortSweep();  // ends it, the output back at the stored word
  bool Sweeping() const { return sweep_ != nullptr; }
  // Runs `then` once no operation is pending: at once, or when the sweep ends.
  void WhenIdle(std::function<void()> then);

  // Ends a sweep, stops looking for the generator, and leaves the output at the stored word.
  void Shutdown();

 private:
  struct Sweep;
  template <typename F> auto Use(F&& work);  // a generator call, with its failures mapped
  void Lost(const device::DeviceError& e);
  void Search();
  void Found();
  void NextPoint();
  void EndSweep(const char* how);

  asio::io_context& io_;
  std::string choice_;
  device::Timeouts timeouts_;
  ServerLog& log_;
  std::unique_ptr<device::Generator> generator_;
  bool lost_ = true;
  std::optional<TuningWord> word_;
  asio::steady_timer searchTimer_;
  std::unique_ptr<Sweep> sweep_;
  std::vector<std::function<void()>> idleWaiters_;
  std::string lastReason_;
};

}  // namespace ondix::scpi
