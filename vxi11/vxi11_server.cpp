/*
 * Puts the VXI-11 service on the instrument server's event loop. Two transports listen on the
 * server's address. The core channel uses the configured port, and each of its connections becomes
 * a CoreConnection sharing the Links table and the abort transport. The abort channel uses any
 * free port, and each of its connections becomes a ReplyConnection whose calls Impl::Abort
 * answers. Once the core port is bound, FindableAt either registers it with rpcbind or starts a
 * Portmapper of its own, and the server's stop runs Impl::Stop.
 */
#include "vxi11/vxi11_server.h"

#include <filesystem>

#include <asio.hpp>

#include "net/log.h"
#include "net/transport.h"
#include "scpi/instrument.h"
#include "vxi11/core_channel.h"
#include "vxi11/links.h"
#include "vxi11/portmapper.h"
#include "vxi11/registration.h"
#include "vxi11/reply_connection.h"

namespace ondix::vxi11 {

using asio::ip::tcp;

struct Server::Impl {
  Impl(scpi::Server& s, Options o)
      : server(s),
        options(o),
        links(s),
        core(s.kit(), "VXI-11 ", net::Vxi11Links),
        abort(s.kit(), "VXI-11 abort ", net::Vxi11Links) {}
  scpi::Server& server;
  Options options;
  Links links;
  net::Transport core, abort;
  std::unique_ptr<Portmapper> portmapper;
  Registration registration;

  // device_abort ends a call that waits on a link's core channel.
  std::string Abort(const Call& call) {
    // The program is checked before the procedure, so a wrong program reports ProgramUnavailable
    // whatever its procedure. An unknown link still gets a Success reply whose status says
    // InvalidLink, and a found link without an abort handler gets NoError.
    if (call.program != AbortProgram) return Reply(call.xid, Accept::ProgramUnavailable);
    if (call.procedure != DeviceAbort) return Reply(call.xid, Accept::ProcedureUnavailable);
    XdrReader in(call.arguments);
    std::int32_t status = InvalidLink;
    if (Link* link = links.Find(in.Int())) {
      status = NoError;
      if (link->abort) link->abort();
    }
    return Reply(call.xid, Accept::Success, XdrWriter().Int(status).Data());
  }

  // What makes port 111 answer on this machine, for the log: the system's rpcbind, which the
  // server registers with, or the one capability for this program.
  static std::string PortmapperFix(const std::error_code& error) {
    // By number too: Asio's category need not map its codes to the generic conditions.
    const auto is = [&error](std::errc e) { return error == e || error.value() == static_cast<int>(e); };
    // The tests run in order: a taken port points at another portmapper, any error other than
    // refused permission gets the general advice, and only a refusal gets the platform's steps. On
    // Linux the filesystem errors are ignored, so an unreadable /proc/self/exe leaves the setcap
    // path empty.
    if (is(std::errc::address_in_use))
      return "another portmapper holds it; with rpcbind there, this server registers with it";
    if (!is(std::errc::permission_denied)) return "it needs root or CAP_NET_BIND_SERVICE, or rpcbind";
#ifdef __linux__
    std::error_code ignored;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
    const bool rpcbind =
        std::filesystem::exists("/usr/sbin/rpcbind", ignored) || std::filesystem::exists("/sbin/rpcbind", ignored);
    return std::string(rpcbind ? "start rpcbind (sudo systemctl start rpcbind)"
                               : "install rpcbind (sudo apt install rpcbind)") +
           ", which this server registers with; or, on real hardware, give this program the capability (sudo setcap "
           "cap_net_bind_service=+ep " +
           self + ")";
#else
    return "it needs an administrator's rights";
#endif
  }

  // rpcbind, when it runs, keeps the registration; else this answers the portmapper's port.
  void FindableAt(const asio::ip::address& address) {
    const std::string on = "VXI-11 on port " + std::to_string(core.Port());
    // rpcbind is used only for the standard port; when it runs but refuses, the failure is logged
    // and no portmapper of its own is tried.
    if (options.portmapperPort == PortmapperPort && Registration::RpcbindRuns(server.io())) {
      server.log().Event(registration.Register(server.io(), core.Port())
                             ? on + ", registered with rpcbind"
                             : on + "; rpcbind runs but refused the registration: clients need the port given");
      return;
    }
    try {
      // Binding can throw; the error is logged instead of passed on, so the core channel keeps
      // serving without a portmapper.
      portmapper = std::make_unique<Portmapper>(server.kit(), address, options.portmapperPort, core.Port());
      server.log().Event(on + ", its portmapper on port " + std::to_string(options.portmapperPort));
    } catch (const std::system_error& e) {
      portmapper.reset();
      server.log().Event(on + ", but no portmapper: port " + std::to_string(options.portmapperPort) + ": " +
                         e.code().message() + ": " + PortmapperFix(e.code()) +
                         "; meanwhile VISA clients reach it over the raw sockets and HiSLIP");
    }
  }

  void Stop() {
    // Links are stopped before the channels they use.
    links.Stop();
    core.Stop();
    abort.Stop();
    if (portmapper) portmapper->Stop();
    registration.Withdraw(server.io());
  }
};

Server::Server(scpi::Server& server, Options options) : impl_(std::make_unique<Impl>(server, options)) {
  Impl& s = *impl_;
  const asio::ip::address address = server.Address();
  try {
    // Listening comes before FindableAt because, with corePort 0, core.Port() is known only once
    // bound; the abort channel always takes a free port.
    s.core.Listen(tcp::endpoint(address, options.corePort));
    s.abort.Listen(tcp::endpoint(address, 0));
  } catch (const std::system_error& e) {
    throw UsageError("cannot listen for VXI-11 on " + address.to_string() + ": " + e.code().message());
  }
  s.FindableAt(address);
  s.core.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    return std::make_shared<CoreConnection>(impl_->core, impl_->abort, impl_->links, std::move(socket),
                                            std::move(name));
  });
  s.abort.Accept([this](tcp::socket socket, std::string name) -> std::shared_ptr<net::Connection> {
    // Needed though quiet while its client has links: it neither idles out nor gives way.
    return std::make_shared<ReplyConnection>(
        impl_->abort, std::move(socket), std::move(name), [this](const Call& call) { return impl_->Abort(call); },
        [this](const asio::ip::address& peer) { return impl_->links.AnyFrom(peer); });
  });
  s.links.Watch();
  server.Offer({true, 0});
  server.AtStop([this] { impl_->Stop(); });
}

Server::~Server() = default;

// The port actually bound, which differs from Options when 0 was asked for.
std::uint16_t Server::CorePort() const { return impl_->core.Port(); }

}  // namespace ondix::vxi11
