#include "discovery/dns_sd.h"
#include "net/log.h"

namespace ondix::discovery {

// Without Avahi nothing is announced: the constructor logs that once, and destruction does
// nothing.
struct DnsSd::Impl {};

DnsSd::DnsSd(const Announced&, net::ServerLog& log) { log.Event("DNS-SD: not announced, this build has no Avahi"); }

DnsSd::~DnsSd() = default;

}  // namespace ondix::discovery
