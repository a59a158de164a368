#include "scpi/server.h"

#include <asio.hpp>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>

#include "device/bus.h"
#include "scpi/instrument.h"
#include "scpi/session.h"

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
// After the system refused a connection (no descriptor left, say), accepting waits this long.
constexpr auto AcceptBackOff = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

class RawSocket;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(RawSocket& server, tcp::socket socket, std::string name);
  void Start();
  void Close(const std::string& why = {});
  const std::string& Name() const { return name_; }
  // Nothing waits to be carried out or sent: the client holds its slot and does nothing.
  bool Idle() const { return session_.Idle() && output_.empty() && !writing_; }
  Clock::time_point LastMessage() const { return lastMessage_; }

 private:
  void Read();
  void Take(const char* data, std::size_t size);
  void Deliver(std::string line);
  void Send(std::string text);
  void Write();
  void ArmUnterminated();
  void ArmIdle();
  void CloseWhenDone();

  RawSocket& server_;
  tcp::socket socket_;
  std::string name_;
  Session session_;
  asio::steady_timer unterminated_, idle_;
  std::string input_;
  bool discarding_ = false;  // the rest of a message too long to keep
  std::deque<std::string> output_;
  std::size_t pending_ = 0;
  bool reading_ = false, writing_ = false, closed_ = false;
  bool ended_ = false;  // the client sent all it will (a half-close): answer, then close
  Clock::time_point lastMessage_ = Clock::now();
  char buffer_[4096];
};

// The raw-socket transport: a SCPI session per TCP connection, messages ended by line feeds.
class RawSocket {
 public:
  explicit RawSocket(Server& core) : core_(core), acceptor_(core.io()) {
    const Endpoint listen = ParseListen(core.options().listen);
    const auto address = asio::ip::make_address(listen.address);
    const tcp::endpoint endpoint(address, listen.port);
    std::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw UsageError("cannot listen on " + core.options().listen + ": " + error.message());
    const tcp::endpoint bound = acceptor_.local_endpoint(error);
    core.log().Event("listening on " + (address.is_v6() ? "[" + listen.address + "]" : listen.address) + ":" +
                     std::to_string(bound.port()));
  }

  void Start() {
    core_.AcceptOn(acceptor_, "", [this](tcp::socket socket, std::string name) { Admit(std::move(socket), name); });
  }
  std::uint16_t Port() const {
    std::error_code ignored;
    return acceptor_.local_endpoint(ignored).port();
  }

  // The sessions, with all they still had to do: nothing of theirs runs after this.
  void Stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& connection : std::vector<std::shared_ptr<Connection>>(connections_.begin(), connections_.end()))
      connection->Close();
  }

  void Gone(const std::shared_ptr<Connection>& connection, const std::string& why) {
    if (connections_.erase(connection) > 0) log().Event("disconnected " + connection->Name() + why);
  }

  Instrument& instrument() { return core_.instrument(); }
  ServerLog& log() { return core_.log(); }
  const ServerOptions& options() const { return core_.options(); }
  asio::io_context& io() { return core_.io(); }

 private:
  // At the cap, the session idle the longest gives way to a new client; none does while every
  // one of them is busy.
  bool MakeRoom(const std::string& newcomer) {
    std::shared_ptr<Connection> oldest;
    for (const auto& c : connections_)
      if (c->Idle() && (!oldest || c->LastMessage() < oldest->LastMessage())) oldest = c;
    if (!oldest) return false;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - oldest->LastMessage());
    oldest->Close(": idle for " + std::to_string(idle.count()) + " s, its place goes to " + newcomer);
    return true;
  }

  void Admit(tcp::socket socket, const std::string& name) {
    if (connections_.size() >= MaxSessions && !MakeRoom(name)) {
      log().Event("refused " + name + ": " + std::to_string(MaxSessions) + " sessions are open and busy");
      std::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket), name);
    connections_.insert(connection);
    log().Event("connection from " + name);
    connection->Start();
  }

  Server& core_;
  tcp::acceptor acceptor_;
  std::set<std::shared_ptr<Connection>> connections_;
};

Connection::Connection(RawSocket& server, tcp::socket socket, std::string name)
    : server_(server), socket_(std::move(socket)), name_(std::move(name)),
      session_(server.instrument(), server.log(), name_, server.options().version,
               [this](std::string text) { Send(std::move(text)); }),
      unterminated_(server.io()), idle_(server.io()) {}

void Connection::Start() {
  // Later, not from inside the session, which closing would destroy under its own feet.
  session_.WhenIdle([this] {
    if (ended_) asio::post(server_.io(), [self = shared_from_this()] { self->CloseWhenDone(); });
  });
  ArmIdle();
  Read();
}

void Connection::Close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  session_.Close();  // what it had left to do is dropped, not carried out later
  std::error_code ignored;
  unterminated_.cancel();
  idle_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  server_.Gone(shared_from_this(), why);
}

// After a half-close, once everything that came is carried out and its answers have gone.
void Connection::CloseWhenDone() {
  if (ended_ && !closed_ && Idle()) Close();
}

// A session that holds its slot without a complete message for the idle time-out gives it up;
// one that waits for the generator or for its answers to go does not.
void Connection::ArmIdle() {
  if (server_.options().idleTimeout.count() <= 0) return;
  idle_.expires_at(lastMessage_ + server_.options().idleTimeout);
  idle_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->closed_) return;
    const auto timeout = self->server_.options().idleTimeout;
    if (Clock::now() - self->lastMessage_ < timeout) return self->ArmIdle();
    if (!self->Idle()) {
      self->lastMessage_ = Clock::now();  // busy: counted from now
      return self->ArmIdle();
    }
    self->Close(": no complete message for " + std::to_string(timeout.count()) + " s");
  });
}

// Reads while the client takes its answers: one that does not stops being read once its answers
// pile up, so that it cannot make the server's memory grow.
void Connection::Read() {
  if (reading_ || closed_ || ended_ || pending_ > MaxPendingOutput) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
    self->reading_ = false;
    if (self->closed_) return;
    if (error == asio::error::eof) {
      // The client will send no more but may still read: what it sent is carried out and
      // answered first. A last message without its line end ends there.
      self->ended_ = true;
      self->unterminated_.cancel();
      if (!self->discarding_ && !self->input_.empty()) self->Deliver(std::exchange(self->input_, {}));
      return self->CloseWhenDone();
    }
    if (error) return self->Close();
    self->Take(self->buffer_, n);
    self->Read();
  });
}

void Connection::Deliver(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  lastMessage_ = Clock::now();
  session_.Message(line);
}

void Connection::Take(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size && !closed_; ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (discarding_) {
        discarding_ = false;
        continue;
      }
      Deliver(std::exchange(input_, {}));
    } else if (discarding_) {
      continue;
    } else if (input_.size() >= MaxMessageBytes) {
      session_.Overrun(MaxMessageBytes);
      input_.clear();
      discarding_ = true;
    } else {
      input_ += c;
    }
  }
  ArmUnterminated();
}

void Connection::ArmUnterminated() {
  unterminated_.cancel();
  if (input_.find('?') == std::string::npos) return;
  unterminated_.expires_after(UnterminatedAfter);
  unterminated_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->closed_ || self->input_.find('?') == std::string::npos) return;
    self->session_.Unterminated();
    self->input_.clear();
  });
}

void Connection::Send(std::string text) {
  if (closed_) return;
  pending_ += text.size();
  output_.push_back(std::move(text));
  Write();
}

void Connection::Write() {
  if (writing_ || output_.empty() || closed_) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(output_.front()), [self = shared_from_this()](const std::error_code& error, std::size_t) {
    self->writing_ = false;
    if (error) return self->Close();
    self->pending_ -= self->output_.front().size();
    self->output_.pop_front();
    self->Write();
    self->Read();  // in case reading waited for the answers to drain
    self->CloseWhenDone();
  });
}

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
  std::unique_ptr<RawSocket> raw;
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
  impl_->raw = std::make_unique<RawSocket>(*this);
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

namespace {

struct AcceptPause {
  explicit AcceptPause(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool failing = false;
};

void AcceptNext(Server& server, tcp::acceptor& acceptor, const std::string& what,
                const std::function<void(tcp::socket, std::string)>& take, const std::shared_ptr<AcceptPause>& pause) {
  acceptor.async_accept([&server, &acceptor, what, take, pause](const std::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (error) {
      if (!pause->failing) server.log().Event(what + "cannot accept a connection: " + error.message() + "; trying again");
      pause->failing = true;
      pause->timer.expires_after(AcceptBackOff);
      pause->timer.async_wait([&server, &acceptor, what, take, pause](const std::error_code& e) {
        if (!e && acceptor.is_open()) AcceptNext(server, acceptor, what, take, pause);
      });
      return;
    }
    pause->failing = false;
    std::string name;
    if (server.Admit(socket, what, name)) take(std::move(socket), std::move(name));
    AcceptNext(server, acceptor, what, take, pause);
  });
}

}  // namespace

void Server::AcceptOn(tcp::acceptor& acceptor, const std::string& what, std::function<void(tcp::socket, std::string)> take) {
  AcceptNext(*this, acceptor, what, take, std::make_shared<AcceptPause>(impl_->io));
}

void Server::Run() {
  Impl& s = *impl_;
  s.instrument.Start();
  s.raw->Start();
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
