/*
 * Announces the instrument's services through the Avahi daemon: the constructor starts a threaded
 * poll and a client, whose state callback publishes one entry group once the daemon runs. If no
 * client can be made, the poll is freed and nulled, which leaves the destructor nothing to do.
 */
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "scpi/server_log.h"
#include "vxi11/dns_sd.h"

namespace ondix::vxi11 {

struct DnsSd::Impl {
  Announced services;
  scpi::ServerLog& log;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  // On Avahi's own thread, with its lock held.
  void Publish() {
    // The group is made once and then reused; if Avahi cannot make one, nothing is published.
    if (group == nullptr) group = avahi_entry_group_new(client, nullptr, nullptr);
    if (group == nullptr) return;
    const struct {
      const char* type;
      std::uint16_t port;
    } list[] = {{"_lxi._tcp", services.http}, {"_http._tcp", services.http}, {"_vxi-11._tcp", services.vxi11},
                {"_scpi-raw._tcp", services.raw}};
    for (const auto& s : list) {
      // A port of 0 means the service is not offered; _lxi._tcp and _http._tcp both go to the web
      // page's port.
      if (s.port == 0) continue;
      avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                    services.name.c_str(), s.type, nullptr, nullptr, s.port, nullptr);
    }
    avahi_entry_group_commit(group);
  }

  static void OnClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* impl = static_cast<Impl*>(self);
    // Avahi can call this before avahi_client_new has returned, so the client is taken from the
    // argument.
    impl->client = client;
    if (state == AVAHI_CLIENT_S_RUNNING) impl->Publish();
  }
};

DnsSd::DnsSd(const Announced& services, scpi::ServerLog& log) : impl_(new Impl{services, log}) {
  impl_->poll = avahi_threaded_poll_new();
  int error = 0;
  if (impl_->poll != nullptr)
    impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll), static_cast<AvahiClientFlags>(0),
                                     &Impl::OnClient, impl_.get(), &error);
  if (impl_->client == nullptr) {
    log.Event(std::string("DNS-SD: not announced, no Avahi daemon (") + avahi_strerror(error) + ")");
    if (impl_->poll != nullptr) avahi_threaded_poll_free(impl_->poll);
    impl_->poll = nullptr;
    return;
  }
  avahi_threaded_poll_start(impl_->poll);
  log.Event("DNS-SD: announced as \"" + services.name + "\" through Avahi");
}

DnsSd::~DnsSd() {
  if (impl_->poll == nullptr) return;
  // The poll thread is stopped first, so no callback runs while the client is freed.
  avahi_threaded_poll_stop(impl_->poll);
  if (impl_->client != nullptr) avahi_client_free(impl_->client);  // frees its groups too
  avahi_threaded_poll_free(impl_->poll);
}

}  // namespace ondix::vxi11
