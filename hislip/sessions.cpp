/*
 * Indexes the HiSLIP sessions by id through weak pointers, so this index keeps no session alive.
 * It counts them in net slots that bound sessions per address and overall. StatusChanged passes
 * any status change to every live session.
 */
#include "hislip/sessions.h"

#include "hislip/session.h"
#include "scpi/server.h"

namespace ondix::hislip {

Sessions::Sessions(scpi::Server& server) : server_(server), slots_("HiSLIP ", "sessions", net::HislipSessions) {}

net::ServerLog& Sessions::log() { return server_.log(); }

bool Sessions::MakeRoom(const asio::ip::address& peer, const std::string& newcomer, std::string& why) {
  return slots_.MakeRoom(peer, newcomer, log(), &why);
}

std::uint16_t Sessions::NewId() {
  // Ids are drawn at random from 1 to 65535 and redrawn until unused, so 0 is never given.
  std::uniform_int_distribution<unsigned> any(1, 0xFFFF);
  for (;;) {
    const auto id = static_cast<std::uint16_t>(any(random_));
    if (!byId_.contains(id)) return id;
  }
}

void Sessions::Add(std::uint16_t id, const std::shared_ptr<Session>& session) {
  byId_[id] = session;
  slots_.Add(*session);
}

void Sessions::Remove(std::uint16_t id, Session& session) {
  slots_.Remove(session);
  byId_.erase(id);
}

std::shared_ptr<Session> Sessions::Find(std::uint16_t id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second.lock();
}

void Sessions::StatusChanged() {
  for (const auto& [id, weak] : byId_)
    if (const auto session = weak.lock()) session->CheckServiceRequest();
}

}  // namespace ondix::hislip
