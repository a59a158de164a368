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

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket, std::string name);
  void Start() { Read(); }
  void Close();
  const std::string& Name() const { return name_; }

 private:
  void Read();
  void Take(const char* data, std::size_t size);
  void Send(std::string text);
  void Write();
  void ArmUnterminated();

  Server& server_;
  tcp::socket socket_;
  std::string name_;
  Session session_;
  asio::steady_timer unterminated_;
  std::string input_;
  bool discarding_ = false;  // the rest of a message too long to keep
  std::deque<std::string> output_;
  std::size_t pending_ = 0;
  bool reading_ = false, writing_ = false, closed_ = false;
  char buffer_[4096];
};

class Server {
 public:
  Server(const ServerOptions& options, device::Bus& bus)
      : options_(options), log_(options.verbose), instrument_(io_, bus, options.device, options.timeouts, log_),
        signals_(io_, SIGINT, SIGTERM) {
    for (const std::string& text : options.allow) {
      Network network;
      if (!Network::Parse(text, network)) throw UsageError("--allow wants ADDR/BITS, not '" + text + "'");
      allowed_.push_back(network);
    }
    const Endpoint listen = ParseListen(options.listen);
    const auto address = asio::ip::make_address(listen.address);
    if (!address.is_loopback() && allowed_.empty())
      throw UsageError("listening on " + listen.address + " needs --allow with the networks that may connect");
    const tcp::endpoint endpoint(address, listen.port);
    std::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw UsageError("cannot listen on " + options.listen + ": " + error.message());
    const tcp::endpoint bound = acceptor_.local_endpoint(error);
    log_.Event("listening on " + (address.is_v6() ? "[" + listen.address + "]" : listen.address) + ":" +
               std::to_string(bound.port()));
  }

  void Run() {
    instrument_.Start();
    Accept();
    signals_.async_wait([this](const std::error_code& error, int signal) {
      if (error) return;
      log_.Event(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
      acceptor_.close();
      for (const auto& connection : std::vector<std::shared_ptr<Connection>>(connections_.begin(), connections_.end()))
        connection->Close();
      instrument_.Shutdown();
      io_.stop();
    });
    // A handler that throws unwinds out of run(); the loop is logged and run again, so that no
    // input ends the server.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        log_.Event(std::string("internal error, the server goes on: ") + e.what());
      } catch (...) {
        log_.Event("internal error, the server goes on");
      }
    }
  }

  void Gone(const std::shared_ptr<Connection>& connection) {
    if (connections_.erase(connection) > 0) log_.Event("disconnected " + connection->Name());
  }

  Instrument& instrument() { return instrument_; }
  ServerLog& log() { return log_; }
  const ServerOptions& options() const { return options_; }
  asio::io_context& io() { return io_; }

 private:
  bool Allowed(const asio::ip::address& address) const {
    if (address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                  asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback()))
      return true;
    for (const Network& network : allowed_)
      if (network.Contains(address.to_string())) return true;
    return false;
  }

  void Accept() {
    acceptor_.async_accept([this](const std::error_code& error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        std::error_code ignored;
        const tcp::endpoint peer = socket.remote_endpoint(ignored);
        const std::string name = peer.address().to_string() + ":" + std::to_string(peer.port());
        if (!Allowed(peer.address())) {
          log_.Event("refused " + name + ": not in the allowed networks");
          socket.close(ignored);
        } else if (connections_.size() >= MaxSessions) {
          log_.Event("refused " + name + ": " + std::to_string(MaxSessions) + " sessions are open");
          socket.close(ignored);
        } else {
          socket.set_option(tcp::no_delay(true), ignored);
          auto connection = std::make_shared<Connection>(*this, std::move(socket), name);
          connections_.insert(connection);
          log_.Event("connection from " + name);
          connection->Start();
        }
      }
      Accept();
    });
  }

  ServerOptions options_;
  asio::io_context io_;
  ServerLog log_;
  Instrument instrument_;
  asio::signal_set signals_;
  tcp::acceptor acceptor_{io_};
  std::vector<Network> allowed_;
  std::set<std::shared_ptr<Connection>> connections_;
};

Connection::Connection(Server& server, tcp::socket socket, std::string name)
    : server_(server), socket_(std::move(socket)), name_(std::move(name)),
      session_(server.instrument(), server.log(), name_, server.options().version,
               [this](std::string text) { Send(std::move(text)); }),
      unterminated_(server.io()) {}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  unterminated_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  server_.Gone(shared_from_this());
}

// Reads while the client takes its answers: one that does not stops being read once its answers
// pile up, so that it cannot make the server's memory grow.
void Connection::Read() {
  if (reading_ || closed_ || pending_ > MaxPendingOutput) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
    self->reading_ = false;
    if (error) return self->Close();
    self->Take(self->buffer_, n);
    self->Read();
  });
}

void Connection::Take(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size && !closed_; ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (discarding_) {
        discarding_ = false;
        continue;
      }
      std::string line = std::move(input_);
      input_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      session_.Message(line);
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
  });
}

}  // namespace

void Serve(const ServerOptions& options) {
  const auto bus = device::UsbBus();
  Server server(options, *bus);
  server.Run();
}

}  // namespace ondix::scpi
