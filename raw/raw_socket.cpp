#include "raw/raw_socket.h"

#include <asio.hpp>
#include <map>

#include "net/access.h"
#include "net/log.h"
#include "net/transport.h"
#include "scpi/instrument.h"
#include "scpi/server.h"
#include "scpi/session.h"

namespace ondix::raw {

using asio::ip::tcp;
using scpi::Instrument;
using scpi::Session;

namespace {

// A client that leaves a query without its line end this long is told so (-420).
constexpr auto UnterminatedAfter = std::chrono::seconds(1);

// The raw socket: a SCPI session per TCP connection, messages ended by line feeds.
class RawConnection final : public net::Connection {
 public:
  RawConnection(net::Transport& raw, Instrument& instrument, const std::string& version, tcp::socket socket,
                std::string name)
      : Connection(raw, std::move(socket), name),
        session_(instrument, raw.log(), name, version, [this](std::string text) { Send(text); }),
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
  Impl(scpi::Server& s, Options o) : server(s), options(std::move(o)) {}
  scpi::Server& server;
  Options options;
  bool starting = true;
  std::map<const scpi::Served*, std::unique_ptr<net::Transport>> transports;

  // A port pinned to one of its names, else the listen port's plus its number.
  void Listen(scpi::Served& served) {
    const net::Access& access = server.kit().access;
    const std::uint16_t basePort = access.Port();
    const asio::ip::address& ip = access.Address();
    std::uint32_t port = basePort == 0 ? 0 : basePort + served.Name().number;
    for (const auto& [name, pinned] : options.pinned)
      if (served.Name().Names(name)) port = pinned;
    const std::string address = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    const std::string where = address + ":" + std::to_string(port);
    std::string failure;
    auto transport = std::make_unique<net::Transport>(server.kit(), "", net::RawSessions);
    if (port > 65535) {
      failure = "port " + std::to_string(port) + " is past 65535";
    } else {
      try {
        transport->Listen(tcp::endpoint(ip, static_cast<std::uint16_t>(port)));
      } catch (const std::system_error& e) {
        failure = e.code().message();
      }
    }
    if (!failure.empty()) {
      const std::string text = "cannot listen on " + where + " for " + served.Name().Text() + ": " + failure;
      // At the start, the server does not start; later, the instrument goes without.
      if (starting) throw UsageError(text + " (--listen ADDR:PORT, or --raw-port NAME=PORT, chooses another)");
      return server.log().Event(text + "; it has no raw socket");
    }
    server.log().Event(served.Name().Inst() + ": listening on " + address + ":" + std::to_string(transport->Port()));
    net::Transport& raw = *transport;
    Instrument& instrument = served.instrument();
    const std::string& version = server.options().version;
    raw.Accept([&raw, &instrument, &version](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
      return std::make_shared<RawConnection>(raw, instrument, version, std::move(socket), std::move(name));
    });
    served.SetRawPort(raw.Port());
    transports[&served] = std::move(transport);
  }
};

Server::Server(scpi::Server& server, Options options) : impl_(std::make_unique<Impl>(server, std::move(options))) {
  server.OnServed([this](scpi::Served& served) { impl_->Listen(served); });
  impl_->starting = false;
  server.AtStop([this] {
    for (auto& [served, transport] : impl_->transports) transport->Stop();
  });
}

Server::~Server() = default;

}  // namespace ondix::raw
