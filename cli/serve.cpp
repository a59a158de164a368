#include "cli/serve.h"

#include <asio/ip/host_name.hpp>
#include <functional>

#include "discovery/dns_sd.h"
#include "hislip/hislip_server.h"
#include "scpi/instrument.h"
#include "vxi11/vxi11_server.h"
#include "web/http_server.h"

namespace ondix::cli {

struct Gateway::Rooms {
  std::unique_ptr<raw::Server> raw;
  std::unique_ptr<vxi11::Server> vxi11;
  std::unique_ptr<hislip::Server> hislip;
  std::unique_ptr<web::HttpServer> web;
  std::unique_ptr<discovery::DnsSd> dnsSd;
};

Gateway::Gateway(const ServeOptions& options, device::Bus& bus)
    : server_(std::make_unique<scpi::Server>(options.server, bus)), rooms_(std::make_unique<Rooms>()) {
  scpi::Server& server = *server_;
  Rooms& r = *rooms_;
  // Each room listens; what cannot be had is said together, so that one start names every clash.
  std::string refused;
  const auto room = [&refused](const std::function<void()>& open) {
    try {
      open();
    } catch (const Error& e) {
      if (e.Category() != ErrorCategory::Usage) throw;
      refused += (refused.empty() ? "" : "; ") + std::string(e.what());
    }
  };
  room([&] { r.raw = std::make_unique<raw::Server>(server, options.raw); });
  if (options.vxi11)
    room([&] { r.vxi11 = std::make_unique<vxi11::Server>(server, vxi11::Options{options.vxi11Port}); });
  if (options.hislip)
    room([&] { r.hislip = std::make_unique<hislip::Server>(server, hislip::Options{options.hislipPort}); });
  if (options.web)
    room([&] { r.web = std::make_unique<web::HttpServer>(server, web::Options{options.webPort, options.webHosts}); });
  if (!refused.empty()) throw UsageError(refused);
  // Announced on the network it serves; a loopback server has nobody to tell.
  if (!server.Address().is_loopback()) {
    const scpi::Served& first = *server.Instruments().front();
    r.dnsSd = std::make_unique<discovery::DnsSd>(
        discovery::Announced{"Ondix-1 on " + asio::ip::host_name(), first.Name().usb.serial, options.server.version,
                             first.RawPort(), r.vxi11 ? vxi11::PortmapperPort : std::uint16_t{0},
                             r.hislip ? r.hislip->Port() : std::uint16_t{0}, r.web ? r.web->Port() : std::uint16_t{0}},
        server.log());
  }
}

// The rooms go before the server whose loop and instruments they use.
Gateway::~Gateway() { rooms_.reset(); }

scpi::Server& Gateway::server() { return *server_; }

void Gateway::Run() { server_->Run(); }

}  // namespace ondix::cli
