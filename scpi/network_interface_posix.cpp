/*
 * Finds the getifaddrs entry whose address, printed by inet_ntop, equals `address`, and takes its
 * name, netmask and index; on Linux a second pass fills the MAC from the AF_PACKET entry of the
 * same name.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#ifdef __linux__
#include <linux/if_packet.h>
#endif

#include <cstdio>

#include "scpi/network_interface.h"

namespace ondix::scpi {

namespace {

std::string AddressText(const sockaddr* a) {
  // Left empty for any family other than IPv4 and IPv6, so such entries never match.
  char text[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

std::optional<NetworkInterface> InterfaceOf(const std::string& address) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<NetworkInterface> found;
  for (const ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
    // Text is compared, so `address` must be in inet_ntop's spelling; an empty one matches
    // nothing.
    if (i->ifa_addr == nullptr || AddressText(i->ifa_addr) != address || address.empty()) continue;
    found = NetworkInterface{
        i->ifa_name, {}, i->ifa_netmask ? AddressText(i->ifa_netmask) : "", if_nametoindex(i->ifa_name)};
  }
#ifdef __linux__
  // Its hardware address: the same interface's AF_PACKET entry.
  for (const ifaddrs* i = all; i != nullptr && found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || found->name != i->ifa_name) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    std::string mac;
    bool zero = true;
    for (unsigned b = 0; b < link->sll_halen && b < sizeof link->sll_addr; ++b) {
      char byte[4];
      std::snprintf(byte, sizeof byte, b == 0 ? "%02x" : ":%02x", link->sll_addr[b]);
      mac += byte;
      zero = zero && link->sll_addr[b] == 0;
    }
    // An all-zero hardware address leaves mac empty, as for loopback.
    if (!zero) found->mac = mac;
  }
#endif
  // found holds its own strings, so the list can be freed first.
  freeifaddrs(all);
  return found;
}

}  // namespace ondix::scpi
