// The limits of the protocol router, in one place. Each bounds what a peer
// that connects and then stalls can make the router hold.
#pragma once

#include <chrono>
#include <cstddef>

namespace spedra::protocolrouter {

// How long the first bytes of a connection may take to arrive. Every client
// of the agent speaks first (a preamble, a request line, a TLS hello), so a
// connection silent this long is closed; the wait is generous for slow
// links, and it ends only the matching: served connections may stay idle
// for hours.
inline constexpr std::chrono::seconds kPeekDeadline{60};

// How long a TLS handshake may take before the connection is dropped: a
// hello that never completes must not hold a thread.
inline constexpr std::chrono::seconds kHandshakeDeadline{60};

// Connections being matched at once (each holds a thread until its first
// bytes have come or its deadline has passed); beyond it new connections
// are closed at once, so a flood of silent connections cannot exhaust the
// process's threads.
inline constexpr size_t kMaxMatching = 4096;

// The most bytes read to choose a service. The multiplexer reads no more
// than its matchers' longest prefix ("ORVANE_CACHE", 12 bytes, for the
// router), and never more than this: the rest stays in the socket for the
// service, and a peer cannot make matching buffer anything.
inline constexpr size_t kMaxPeekBytes = 16;

}  // namespace spedra::protocolrouter
