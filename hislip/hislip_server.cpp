#include "hislip/hislip_server.h"

#include <asio.hpp>

#include "hislip/channel.h"
#include "hislip/sessions.h"
#include "net/log.h"
#include "net/transport.h"
#include "scpi/instrument.h"

namespace ondix::hislip {

using asio::ip::tcp;

namespace {

// Two connections a session, and room for one more from the same address beyond its sessions, so
// that a client past them is told so (FatalError) rather than dropped.
constexpr net::Caps Connections{2 * net::HislipSessions.total + 2, 2 * net::HislipSessions.perPeer + 2};

}  // namespace

struct Server::Impl {
  explicit Impl(scpi::Server& s) : sessions(s), hislip(s.kit(), "HiSLIP ", Connections) {}
  Sessions sessions;
  net::Transport hislip;
};

Server::Server(scpi::Server& server, Options options) : impl_(std::make_unique<Impl>(server)) {
  try {
    impl_->hislip.Listen(tcp::endpoint(server.Address(), options.port));
  } catch (const std::system_error& e) {
    throw UsageError("cannot listen for HiSLIP on port " + std::to_string(options.port) + ": " + e.code().message());
  }
  server.log().Event("HiSLIP on port " + std::to_string(Port()));
  impl_->hislip.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    return std::make_shared<Channel>(impl_->sessions, impl_->hislip, std::move(socket), std::move(name));
  });
  // The status byte also changes with the instrument (a sweep that ends, an unplug).
  server.OnServed(
      [this](scpi::Served& served) { served.instrument().OnChange([this] { impl_->sessions.StatusChanged(); }); });
  server.Offer({false, Port()});
  server.AtStop([this] { impl_->hislip.Stop(); });
}

Server::~Server() = default;

std::uint16_t Server::Port() const { return impl_->hislip.Port(); }

}  // namespace ondix::hislip
