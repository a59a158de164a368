#include "scpi/server.h"

#include <asio.hpp>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>

#include "device/bus.h"
#include "scpi/instrument.h"
#include "scpi/session.h"
#include "scpi/transport.h"

namespace ondix::scpi {

using asio::ip::tcp;

Endpoint ParseListen(const std::string& text) {
  std::string address, port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) throw UsageError("--listen wants ADDR:PORT, not '" + text + "'");
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw UsageError("--listen wants ADDR:PORT, not '" + text + "'");
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::error_code error;
  asio::ip::make_address(address, error);
  unsigned long number = 0;
  // Digits only: no sign, no space, at most five of them.
  const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  for (char c : digits ? port : std::string()) number = number * 10 + static_cast<unsigned>(c - '0');
  if (error || !digits || number > 65535) throw UsageError("--listen wants ADDR:PORT, not '" + text + "'");
  return {address, static_cast<std::uint16_t>(number)};
}

bool Network::Parse(const std::string& text, Network& network) {
  const auto slash = text.find('/');
  std::error_code error;
  const auto address = asio::ip::make_address(text.substr(0, slash), error);
  if (error) return false;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    network.bytes_.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    network.bytes_.assign(b.begin(), b.end());
  }
  network.bits_ = static_cast<unsigned>(network.bytes_.size() * 8);
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned value = 0;
    for (char c : bits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > network.bits_) return false;
    network.bits_ = value;
  }
  return true;
}

bool Network::Contains(const std::string& text) const {
  std::error_code error;
  auto address = asio::ip::make_address(text, error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::vector<std::uint8_t> bytes;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  if (bytes.size() != bytes_.size()) return false;
  for (unsigned bit = 0; bit < bits_; ++bit) {
    const unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
    if ((bytes[byte] & mask) != (bytes_[byte] & mask)) return false;
  }
  return true;
}

namespace {

// A client that leaves a query without its line end this long is told so (-420).
constexpr auto UnterminatedAfter = std::chrono::seconds(1);

// The raw socket: a SCPI session per TCP connection, messages ended by line feeds.
class RawConnection final : public transport::Connection {
 public:
  RawConnection(transport::Transport& raw, tcp::socket socket, std::string name)
      : Connection(raw, std::move(socket), name),
        session_(raw.server().instrument(), raw.log(), name, raw.server().options().version,
                 [this](std::string text) { Send(text); }),
        unterminated_(raw.io()) {
    // Later, not from inside the session, which closing would destroy under its own feet.
    session_.WhenIdle([this] {
      if (ended_) Later([this] { CloseWhenSent(); });
    });
    session_.WhenReady([this] { Later([this] { ReadMore(); }); });
  }

 private:
  void Received(std::string_view data) override {
    const auto before = session_.MessageCount();
    session_.Input(data);
    if (session_.MessageCount() != before) Touch();  // a complete message came
    ArmUnterminated();
  }
  // The client will send no more but may still read: what it sent is carried out and answered
  // first. A last message without its line end ends there.
  void Ended() override {
    ended_ = true;
    unterminated_.cancel();
    session_.Input({}, true);
    if (session_.Idle()) CloseWhenSent();
  }
  bool WantsInput() const override { return session_.WantsInput(); }
  bool Busy() const override { return !session_.Idle(); }
  void Closing() override {
    session_.Close();  // what it had left to do is dropped, not carried out later
    unterminated_.cancel();
  }

  void ArmUnterminated() {
    unterminated_.cancel();
    if (!session_.HoldsUnterminatedQuery()) return;
    unterminated_.expires_after(UnterminatedAfter);
    unterminated_.async_wait([this, self = shared_from_this()](const std::error_code& error) {
      if (!error && !Closed() && session_.HoldsUnterminatedQuery()) session_.Unterminated();
    });
  }

  Session session_;
  asio::steady_timer unterminated_;
  bool ended_ = false;
};

}  // namespace

struct Server::Impl {
  Impl(const ServerOptions& o, device::Bus& bus)
      : options(o), log(o.verbose), instrument(io, bus, o.device, o.timeouts, log), signals(io, SIGINT, SIGTERM) {}
  ServerOptions options;
  asio::io_context io;
  ServerLog log;
  Instrument instrument;
  asio::signal_set signals;
  std::vector<Network> allowed;
  asio::ip::address address;
  std::unique_ptr<transport::Transport> raw;
  std::vector<std::function<void()>> stops;
};

Server::Server(const ServerOptions& options, device::Bus& bus) : impl_(std::make_unique<Impl>(options, bus)) {
#ifdef SIGHUP
  impl_->signals.add(SIGHUP);  // a closed terminal or a service manager's hang-up: stop as cleanly
#endif
  for (const std::string& text : options.allow) {
    Network network;
    if (!Network::Parse(text, network)) throw UsageError("--allow wants ADDR/BITS, not '" + text + "'");
    impl_->allowed.push_back(network);
  }
  const Endpoint listen = ParseListen(options.listen);
  impl_->address = asio::ip::make_address(listen.address);
  if (!impl_->address.is_loopback() && impl_->allowed.empty())
    throw UsageError("listening on " + listen.address + " needs --allow with the networks that may connect");
  impl_->raw = std::make_unique<transport::Transport>(
      *this, "", transport::Limits{MaxSessions, MaxSessionsPerPeer, options.idleTimeout});
  try {
    impl_->raw->Listen(tcp::endpoint(impl_->address, listen.port));
  } catch (const std::system_error& e) {
    throw UsageError("cannot listen on " + options.listen + ": " + e.code().message());
  }
  log().Event("listening on " + (impl_->address.is_v6() ? "[" + listen.address + "]" : listen.address) + ":" +
              std::to_string(impl_->raw->Port()));
  // The generator now, so that what is announced names it, and a choice that names none fails
  // before anyone connects.
  impl_->instrument.Start();
}

Server::~Server() = default;

asio::io_context& Server::io() { return impl_->io; }
Instrument& Server::instrument() { return impl_->instrument; }
ServerLog& Server::log() { return impl_->log; }
const ServerOptions& Server::options() const { return impl_->options; }
asio::ip::address Server::Address() const { return impl_->address; }
std::uint16_t Server::RawPort() const { return impl_->raw->Port(); }
void Server::AtStop(std::function<void()> close) { impl_->stops.push_back(std::move(close)); }

bool Server::Allowed(const asio::ip::address& address) const {
  if (address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()))
    return true;
  for (const Network& network : impl_->allowed)
    if (network.Contains(address.to_string())) return true;
  return false;
}

bool Server::Admit(asio::ip::tcp::socket& socket, const std::string& what, std::string& name) {
  std::error_code failure, ignored;
  const tcp::endpoint peer = socket.remote_endpoint(failure);
  if (failure) {
    log().Event("dropped a " + what + "connection whose address could not be read: " + failure.message());
    socket.close(ignored);
    return false;
  }
  name = peer.address().to_string() + ":" + std::to_string(peer.port());
  if (!Allowed(peer.address())) {
    log().Event("refused " + what + name + ": not in the allowed networks");
    socket.close(ignored);
    return false;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  // A peer that vanished without a word is found out, so that its slot does not stay taken.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  const int idle = 60, interval = 10, count = 6;
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
  return true;
}

void Server::Run() {
  Impl& s = *impl_;
  s.raw->Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<transport::Connection> {
    return std::make_shared<RawConnection>(*impl_->raw, std::move(socket), std::move(name));
  });
  s.signals.async_wait([this](const std::error_code& error, int signal) {
    if (error) return;
    Impl& s = *impl_;
    const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
    s.log.Event(std::string("stopping on ") + name);
    // Every transport's sessions first, with all they still had to do: nothing of theirs runs
    // after this; then the generator.
    s.raw->Stop();
    for (const auto& stop : s.stops) stop();
    s.instrument.Shutdown();
    s.io.stop();
  });
  // A handler that throws unwinds out of run(); the loop is logged and run again, so that no
  // input ends the server.
  for (;;) {
    try {
      s.io.run();
      return;
    } catch (const std::exception& e) {
      s.log.Event(std::string("internal error, the server goes on: ") + e.what());
    } catch (...) {
      s.log.Event("internal error, the server goes on");
    }
  }
}

void Serve(const ServerOptions& options) {
  const auto bus = device::UsbBus();
  Server server(options, *bus);
  server.Run();
}

}  // namespace ondix::scpi
