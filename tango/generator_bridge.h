// One Tango device's way to its instrument, knowing no Tango: its own SCPI session on the
// gateway's loop, what it last knew of the generator (for reads that never wait), and each
// change told to `changed`. Called from Tango's request threads, it never touches USB: work goes
// to the loop, and a call waits for it at most a bound below a Tango client's time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "scpi/instrument.h"
#include "scpi/server.h"
#include "scpi/session.h"

namespace ondix::tango {

// A client's request waits at most this for the loop; Tango's own client time-out is 3 s.
inline constexpr std::chrono::milliseconds RequestBound{2500};

// What the device knows of its generator, copied on the loop at each change.
struct Known {
  bool bound = false;  // an instrument of the gateway is this device's
  bool present = false, refused = false;
  bool adopting = false;  // present in a moment: its generator is on its way to the device thread
  std::string why;        // the reason it is not present
  LinkCause cause = LinkCause::None;
  scpi::Instrument::Snapshot snapshot;
  scpi::FrequencyMode mode = scpi::FrequencyMode::Fixed;
  scpi::SweepSettings sweep;
  bool waitsForTrigger = false;
};

// The result of a message: its answer ("" for none) and the errors it queued, or why it could not
// be carried out (another holds the lock, no answer in time).
struct Outcome {
  std::string answer;
  std::vector<std::string> errors;  // as SYSTem:ERRor? gives them
  std::string refused;
};

class GeneratorBridge {
 public:
  // `generator` names the instrument (instN, a serial or a path); `client` names the device in
  // the log and to a lock's other users.
  GeneratorBridge(scpi::Server& server, std::string generator, std::string client);
  ~GeneratorBridge();
  GeneratorBridge(const GeneratorBridge&) = delete;
  GeneratorBridge& operator=(const GeneratorBridge&) = delete;

  // Runs on the loop after each change of the generator, its output, its settings or its
  // presence: from any client, or an unplug.
  void OnChange(std::function<void()> changed);
  Known Now() const;
  // A program message through the device's own session. `keepErrors` leaves them queued (the
  // Scpi command, whose caller may ask SYSTem:ERRor?); otherwise they are taken and returned.
  Outcome Run(const std::string& message, bool keepErrors = false);
  // `read` on the loop, for what is not kept (a list), waited for within the bound: empty when
  // there is no instrument or no time.
  template <class T>
  std::optional<T> Read(std::function<T(const scpi::Instrument&)> read) {
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    auto result = done->get_future();
    OnLoop([done, read = std::move(read)](const scpi::Instrument* g) {
      done->set_value(g ? std::optional<T>(read(*g)) : std::nullopt);
    });
    if (result.wait_for(RequestBound) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
  const std::string& Generator() const { return generator_; }

  struct Shared;

 private:
  void OnLoop(std::function<void(const scpi::Instrument*)> work);
  scpi::Server& server_;
  std::string generator_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ondix::tango
