/*
 * Announces nothing, for a build without Avahi; the constructor only logs that once.
 */
#include "net/log.h"
#include "vxi11/dns_sd.h"

namespace ondix::vxi11 {

struct DnsSd::Impl {};

DnsSd::DnsSd(const Announced&, net::ServerLog& log) {
  log.Event("DNS-SD: not announced, this build has no Avahi");
}

DnsSd::~DnsSd() = default;

}  // namespace ondix::vxi11
