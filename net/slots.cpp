/*
 * Counts and frees the members of a Slots set. From counts the members from one peer address by a
 * linear scan. MakeRoom checks both caps. When one is reached, it picks the idle member with the
 * oldest LastActive, looking first among the same peer's members, and tells it to give way; when
 * no member is idle, it logs a refusal.
 */
#include "net/slots.h"

#include "net/log.h"

namespace ondix::net {

std::size_t Slots::From(const asio::ip::address& peer) const {
  std::size_t count = 0;
  for (const Slot* member : members_) count += member->PeerAddress() == peer ? 1 : 0;
  return count;
}

bool Slots::MakeRoom(const asio::ip::address& peer, const std::string& newcomer, ServerLog& log, std::string* why) {
  const bool peerFull = From(peer) >= caps_.perPeer, full = members_.size() >= caps_.total;
  if (!peerFull && !full) return true;
  // The same peer's idlest gives way first; at the cap in total, anyone's.
  Slot* oldest = nullptr;
  // The first pass looks only at the same peer's members. When the per-peer cap is the one
  // reached, the second pass (anyone's) is skipped, because freeing another peer's slot would not
  // lower this peer's count.
  for (const bool samePeer : {true, false}) {
    for (Slot* member : members_)
      if (member->Idle() && (!samePeer || member->PeerAddress() == peer) &&
          (!oldest || member->LastActive() < oldest->LastActive()))
        oldest = member;
    if (oldest || peerFull) break;
  }
  if (!oldest) {
    const std::string reason = (peerFull ? std::to_string(caps_.perPeer) + " " + noun_ + " from " + peer.to_string()
                                         : std::to_string(caps_.total) + " " + noun_) +
                               " are open and busy";
    log.Event(what_ + "refused " + newcomer + ": " + reason);
    if (why != nullptr) *why = reason;
    return false;
  }
  // The idle time goes into the log in whole seconds, as in "idle for 42 s".
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - oldest->LastActive());
  // For a Connection, GiveWay closes it, and Transport::Gone removes it from this set, so the room
  // exists once this returns. Only one member is freed per call.
  oldest->GiveWay(": idle for " + std::to_string(idle.count()) + " s, its place goes to " + newcomer);
  return true;
}

}  // namespace ondix::net
