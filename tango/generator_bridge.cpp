#include "tango/generator_bridge.h"

#include <asio/post.hpp>

namespace ondix::tango {

// What the loop and Tango's threads share. It outlives the bridge while the loop still holds work
// of it; the instrument's watcher holds it only weakly.
struct GeneratorBridge::Shared {
  Shared(scpi::Server& server, std::string generator, std::string client)
      : server(server), generator(std::move(generator)), client(std::move(client)) {}
  scpi::Server& server;
  const std::string generator, client;
  mutable std::mutex mutex;
  std::condition_variable learnt;  // Known changed
  Known known;
  std::function<void()> changed;
  bool alive = true;      // the bridge is gone: late work does nothing
  bool watching = false;  // for its instrument to be served, when it was not at first
  // On the loop only.
  scpi::Instrument* instrument = nullptr;
  std::unique_ptr<scpi::Session> session;
  std::string answer;
};

namespace {

using Shared = GeneratorBridge::Shared;

// On the loop: Known anew, and the device told.
void Learn(Shared& s) {
  const scpi::Instrument& g = *s.instrument;
  Known k;
  k.bound = true;
  k.present = g.Present();
  k.refused = g.Refused();
  k.adopting = g.Adopting();
  if (!k.present) k.why = g.Missing().what(), k.cause = g.MissingCause();
  k.snapshot = g.State();
  k.mode = g.Current().mode;
  k.sweep = g.Current().sweep;
  k.waitsForTrigger = g.WaitsForTrigger();
  std::function<void()> changed;
  {
    std::lock_guard lock(s.mutex);
    if (!s.alive) return;
    s.known = std::move(k);
    changed = s.changed;
  }
  s.learnt.notify_all();
  if (changed) changed();
}

// On the loop: the instrument, once the gateway serves one by the device's name for it.
void Bind(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  if (s.instrument || !s.alive) return;
  scpi::Served* served = s.server.Find(s.generator);
  if (!served) {
    {
      std::lock_guard lock(s.mutex);
      s.known.why = "the gateway serves no generator named " + s.generator;
    }
    // A generator plugged in later may be it: looked for again as each instrument comes.
    if (!std::exchange(s.watching, true))
      s.server.OnServed([weak = std::weak_ptr<Shared>(shared)](scpi::Served&) {
        if (const auto shared = weak.lock()) Bind(shared);
      });
    return;
  }
  s.instrument = &served->instrument();
  s.session = std::make_unique<scpi::Session>(*s.instrument, s.server.log(), s.client, s.server.options().version,
                                              [&s](std::string response) {
                                                if (!response.empty() && response.back() == '\n') response.pop_back();
                                                s.answer += response;
                                              });
  s.instrument->OnChange([weak = std::weak_ptr<Shared>(shared)] {
    if (const auto shared = weak.lock()) Learn(*shared);
  });
  Learn(s);
}

}  // namespace

GeneratorBridge::GeneratorBridge(scpi::Server& server, std::string generator, std::string client)
    : server_(server), generator_(generator), shared_(std::make_shared<Shared>(server, generator, std::move(client))) {
  auto bound = std::make_shared<std::promise<void>>();
  asio::post(server_.io(), [shared = shared_, bound] {
    Bind(shared);
    bound->set_value();
  });
  bound->get_future().wait_for(RequestBound);
  // A generator being adopted is present in a moment: the device starts with it (its clock, its
  // limits) rather than as missing.
  std::unique_lock lock(shared_->mutex);
  shared_->learnt.wait_for(lock, RequestBound, [this] { return !shared_->known.adopting; });
}

GeneratorBridge::~GeneratorBridge() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
    shared_->changed = nullptr;
  }
  // The session goes on the loop, where it lives.
  asio::post(server_.io(), [shared = shared_] { shared->session.reset(); });
}

void GeneratorBridge::OnChange(std::function<void()> changed) {
  std::lock_guard lock(shared_->mutex);
  shared_->changed = std::move(changed);
}

Known GeneratorBridge::Now() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->known;
}

Outcome GeneratorBridge::Run(const std::string& message, bool keepErrors) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  asio::post(server_.io(), [shared = shared_, done, message, keepErrors] {
    Bind(shared);
    Shared& s = *shared;
    if (!s.alive) return done->set_value({{}, {}, "the device is being deleted"});
    if (!s.session) {
      std::lock_guard lock(s.mutex);
      return done->set_value({{}, {}, s.known.why});
    }
    // Another client's lock refuses at once: a Tango client cannot wait as a VISA client does.
    const scpi::InstrumentLock& lock = s.instrument->Lock();
    if (!lock.FreeFor(s.session->LockOwner()))
      return done->set_value({{}, {}, "the instrument is locked by " + lock.HolderName()});
    s.answer.clear();
    const auto finish = [shared, done, keepErrors] {
      Shared& s = *shared;
      s.session->WhenIdle(nullptr);
      Outcome outcome{std::move(s.answer), {}, {}};
      if (!keepErrors)
        for (const scpi::ScpiError& e : s.session->TakeErrors()) outcome.errors.push_back(scpi::ErrorText(e));
      done->set_value(std::move(outcome));
    };
    s.session->WhenIdle(finish);
    const auto before = s.session->MessageCount();
    s.session->Input(message, true);
    if (s.session->MessageCount() == before) finish();
  });
  if (result.wait_for(RequestBound) == std::future_status::ready) return result.get();
  // Too late for the client: what waits is dropped, so that nothing of it runs later unseen.
  asio::post(server_.io(), [shared = shared_] {
    if (shared->session) shared->session->DeviceClear();
  });
  return {{}, {}, "the generator did not answer within " + std::to_string(RequestBound.count()) + " ms"};
}

void GeneratorBridge::OnLoop(std::function<void(const scpi::Instrument*)> work) {
  asio::post(server_.io(), [shared = shared_, work = std::move(work)] {
    Bind(shared);
    work(shared->alive ? shared->instrument : nullptr);
  });
}

}  // namespace ondix::tango
