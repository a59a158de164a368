/*
 * Keeps every link by id and in the capped slots, and runs a once-a-second timer that frees the
 * lock of a quiet link and closes it when nothing is in progress. Add and Remove keep the id map
 * and the slots in step.
 */
#include "vxi11/links.h"

#include <vector>

#include "net/log.h"
#include "scpi/server.h"
#include "vxi11/core_channel.h"

namespace ondix::vxi11 {

const asio::ip::address& Link::PeerAddress() const { return owner->PeerAddress(); }
void Link::GiveWay(const std::string& why) { owner->Destroy(id, why); }

Links::Links(scpi::Server& server)
    : server_(server), slots_("VXI-11 ", "links", net::Vxi11Links), watch_(server.io()) {}

net::ServerLog& Links::log() { return server_.log(); }

bool Links::MakeRoom(const asio::ip::address& peer, const std::string& newcomer) {
  return slots_.MakeRoom(peer, newcomer, log());
}

void Links::Add(Link& link) {
  byId_[link.id] = &link;
  slots_.Add(link);
}

void Links::Remove(Link& link) {
  byId_.erase(link.id);
  slots_.Remove(link);
}

Link* Links::Find(std::int32_t id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

bool Links::AnyFrom(const asio::ip::address& peer) const {
  for (const auto& [id, link] : byId_)
    if (link->owner->PeerAddress() == peer) return true;
  return false;
}

// Once a second: a link without a call for the idle time-out is closed, and so is the lock of
// a link whose client has gone quiet (stopped, say, with its connection still open).
void Links::Watch() {
  const auto timeout = server_.options().idleTimeout;
  // A zero or negative time-out disables the watch: no timer is armed, so no later tick happens.
  if (timeout.count() <= 0) return;
  watch_.expires_after(std::chrono::seconds(1));
  watch_.async_wait([this, timeout](const std::error_code& error) {
    // An error, such as the cancellation from Stop, ends the watch without rearming it.
    if (error) return;
    try {
      const auto now = net::SteadyClock::now();
      // Quiet links are gathered first and handled afterwards, so the map is not walked while
      // links are destroyed.
      std::vector<Link*> quiet;
      for (const auto& [id, link] : byId_)
        if (now - link->used >= timeout) quiet.push_back(link);
      for (Link* link : quiet) {
        const std::string why = ": no call for " + std::to_string(timeout.count()) + " s";
        if (link->Lock().HeldBy(link->session->LockOwner())) {
          log().Event("VXI-11 link " + std::to_string(link->id) + " held the lock" + why + ": released");
          link->Lock().Release(link->session->LockOwner());
        }
        // A busy link stays open with its lock now released, and is checked again a second later.
        if (!link->Busy()) link->owner->Destroy(link->id, why);
      }
    } catch (const std::exception& e) {
      log().Event(std::string("VXI-11: internal error while watching the links: ") + e.what());
    }
    // Rearmed after a caught exception too, so one failure does not end the watch.
    Watch();
  });
}

}  // namespace ondix::vxi11
