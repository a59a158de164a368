/*
 * Announces the gateway's services over DNS-SD through Avahi, whose libraries are opened at run
 * time rather than linked. The constructor loads Avahi's entry points, then creates a threaded
 * poll and a client. Once the client reports it is running, Publish, on Avahi's thread, fills one
 * entry group with every service from ServicesOf, each carrying the TXT records from TxtRecordsOf,
 * and commits it. When a library, an entry point, the poll or the daemon is missing, the
 * constructor logs why and leaves poll null, so the destructor does nothing.
 */
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "discovery/dns_sd.h"
#include "link/shared_library.h"
#include "net/log.h"

namespace ondix::discovery {

namespace {

// Avahi's entry points, from its libraries loaded at run time; the headers give only their types.
struct Avahi {
  decltype(&avahi_threaded_poll_new) pollNew = nullptr;
  decltype(&avahi_threaded_poll_get) pollGet = nullptr;
  decltype(&avahi_threaded_poll_start) pollStart = nullptr;
  decltype(&avahi_threaded_poll_stop) pollStop = nullptr;
  decltype(&avahi_threaded_poll_free) pollFree = nullptr;
  decltype(&avahi_client_new) clientNew = nullptr;
  decltype(&avahi_client_free) clientFree = nullptr;
  decltype(&avahi_strerror) strerror = nullptr;
  decltype(&avahi_entry_group_new) groupNew = nullptr;
  decltype(&avahi_entry_group_add_service_strlst) addService = nullptr;
  decltype(&avahi_entry_group_commit) commit = nullptr;
  decltype(&avahi_string_list_add) listAdd = nullptr;
  decltype(&avahi_string_list_free) listFree = nullptr;

  // False, with the reason, when a library or an entry point is missing.
  bool Load(std::string& why) {
    // Static, so the libraries stay loaded for the rest of the process, beyond any Impl whose
    // function pointers lead into them.
    static SharedLibrary common, client;
    if (!common.Load("libavahi-common.so.3", why) || !client.Load("libavahi-client.so.3", why)) return false;
    const auto find = [&](const SharedLibrary& library, const char* name, auto& entry) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(library.Find(name));
      if (entry == nullptr && why.empty()) why = std::string("no ") + name + " in Avahi's library";
    };
    // why is cleared once both libraries are loaded, and find writes it only while it is empty. It
    // therefore ends up naming the first missing entry point, and Load succeeds only when every
    // pointer was found.
    why.clear();
    find(common, "avahi_threaded_poll_new", pollNew);
    find(common, "avahi_threaded_poll_get", pollGet);
    find(common, "avahi_threaded_poll_start", pollStart);
    find(common, "avahi_threaded_poll_stop", pollStop);
    find(common, "avahi_threaded_poll_free", pollFree);
    find(common, "avahi_strerror", strerror);
    find(common, "avahi_string_list_add", listAdd);
    find(common, "avahi_string_list_free", listFree);
    find(client, "avahi_client_new", clientNew);
    find(client, "avahi_client_free", clientFree);
    find(client, "avahi_entry_group_new", groupNew);
    find(client, "avahi_entry_group_add_service_strlst", addService);
    find(client, "avahi_entry_group_commit", commit);
    return why.empty();
  }
};

}  // namespace

struct DnsSd::Impl {
  Announced services;
  net::ServerLog& log;
  Avahi avahi;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  // On Avahi's own thread, with its lock held.
  void Publish() {
    // The group is made on the first call and kept for later ones.
    if (group == nullptr) group = avahi.groupNew(client, nullptr, nullptr);
    // Without a group nothing is announced and nothing is logged.
    if (group == nullptr) return;
    AvahiStringList* txt = nullptr;
    // One TXT list is built and given to every service, then freed once all of them are added.
    for (const std::string& record : TxtRecordsOf(services)) txt = avahi.listAdd(txt, record.c_str());
    for (const Service& s : ServicesOf(services))
      avahi.addService(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                       services.name.c_str(), s.type.c_str(), nullptr, nullptr, s.port, txt);
    avahi.listFree(txt);
    avahi.commit(group);
  }

  static void OnClient(AvahiClient* client, AvahiClientState state, void* self) {
    auto* impl = static_cast<Impl*>(self);
    // The client is recorded here because Avahi may call back from inside avahi_client_new, before
    // the constructor has stored its return value.
    impl->client = client;
    if (state == AVAHI_CLIENT_S_RUNNING) impl->Publish();
  }
};

// Impl holds its own copy of the announced services, which Publish reads later on Avahi's thread.
DnsSd::DnsSd(const Announced& services, net::ServerLog& log) : impl_(new Impl{services, log, {}}) {
  std::string why;
  if (!impl_->avahi.Load(why)) {
    log.Event("DNS-SD: not announced, Avahi's client library is not there (" + why + ")");
    return;
  }
  impl_->poll = impl_->avahi.pollNew();
  int error = 0;
  // Without a poll no client is asked for, and error stays 0 for the message below.
  if (impl_->poll != nullptr)
    impl_->client = impl_->avahi.clientNew(impl_->avahi.pollGet(impl_->poll), static_cast<AvahiClientFlags>(0),
                                           &Impl::OnClient, impl_.get(), &error);
  if (impl_->client == nullptr) {
    log.Event(std::string("DNS-SD: not announced, no Avahi daemon (") + impl_->avahi.strerror(error) + ")");
    // Freeing the poll and nulling it lets the destructor, which tests only poll, skip all
    // cleanup.
    if (impl_->poll != nullptr) impl_->avahi.pollFree(impl_->poll);
    impl_->poll = nullptr;
    return;
  }
  // The poll thread starts last, once a client exists.
  impl_->avahi.pollStart(impl_->poll);
  log.Event("DNS-SD: announced as \"" + services.name + "\" through Avahi");
}

DnsSd::~DnsSd() {
  if (impl_->poll == nullptr) return;
  // The poll thread is stopped first so that no callback runs while the client is being freed.
  impl_->avahi.pollStop(impl_->poll);
  if (impl_->client != nullptr) impl_->avahi.clientFree(impl_->client);  // frees its groups too
  impl_->avahi.pollFree(impl_->poll);
}

}  // namespace ondix::discovery
