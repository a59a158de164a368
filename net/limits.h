// Every limit of the network front ends, in one place: what a client may hold (slots, output,
// waits) and for how long. The manual page and the README take their figures from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ondix::net {

// Slots of one kind: in total, and of them from one peer address.
struct Caps {
  std::size_t total;
  std::size_t perPeer;
};

// What a peer may leave unread before it is read no more until it reads, then let go.
inline constexpr std::size_t MaxPendingOutput = 64 * 1024;

// Without traffic this long a client that holds its slot and does nothing is let go.
inline constexpr std::chrono::seconds DefaultIdleTimeout{300};
// A peer that vanished without a word (no FIN, no RST) is found out by TCP keepalive: probes
// after this much silence, this often, this many times.
inline constexpr int KeepaliveIdleSeconds = 60, KeepaliveIntervalSeconds = 10, KeepaliveProbes = 6;

inline constexpr Caps RawSessions{32, 16};           // raw-socket sessions, per instrument
inline constexpr Caps Vxi11Links{32, 16};            // VXI-11 links, every instrument's
inline constexpr Caps PortmapperConnections{16, 8};  // the portmapper's TCP connections
inline constexpr Caps HislipSessions{16, 8};         // HiSLIP sessions, each of two channels
inline constexpr Caps WebConnections{64, 16};        // the page's HTTP connections
inline constexpr Caps WebStreams{32, 8};             // of them, event streams (each an open page)
// The page's sessions (one an open tab); at the cap, the one idle longest gives way.
inline constexpr std::size_t WebPages = 32;
// A page's request: its header, and a body as large as a frequency list of the most points (a
// SCPI message is held to its own 4 KiB); begun, it must be whole within WebRequestTime.
inline constexpr std::uint32_t WebHeaderBytes = 8 * 1024, WebBodyBytes = 1024 * 1024;
inline constexpr std::chrono::seconds WebRequestTime{10};
// An HTTP connection without a request this long is closed.
inline constexpr std::chrono::seconds WebIdleTimeout{60};
// Clients waiting for one instrument's lock, and of them from one peer; one more is refused.
inline constexpr Caps LockWaiters{64, 8};

// A HiSLIP synchronous channel whose asynchronous one does not follow within this is closed.
inline constexpr std::chrono::seconds HislipPairingTime{5};
// The longest a client's wait (a lock, a read) may be, whatever it asks for.
inline constexpr std::uint32_t MaxWaitMs = 3600 * 1000;

}  // namespace ondix::net
