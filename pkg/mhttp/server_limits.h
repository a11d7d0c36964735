// Limits of the HTTP server against hostile or broken clients, all in one
// place. Idle keep-alive connections are deliberately not limited in time:
// editors hold them open for hours between bursts of requests.
#pragma once

#include <chrono>
#include <cstddef>

namespace spedra::mhttp {

// The request line and header fields of one request. Editors, browsers and
// curl send a few KiB; the bound keeps a client from making a connection
// thread hold an unbounded head in memory. A larger head gets 431.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Header fields (and trailer fields) of one request; more gets 431. Bounds
// the per-request header map, whose entries cost far more than their bytes.
inline constexpr size_t kMaxHeaderCount = 100;

// From the first byte of a request head to its last. A client that dribbles
// its head for longer is closed, so that slow heads cannot pin threads.
inline constexpr std::chrono::seconds kHeadDeadline{60};

// Unread request body that is read and dropped so that the connection can
// carry the next request (as Go's server does); a larger remainder closes
// the connection instead.
inline constexpr size_t kMaxDiscardBytes = 256 * 1024;

// How long dropping that remainder may take; a stalled client loses the
// connection rather than holding its thread.
inline constexpr std::chrono::seconds kDiscardDeadline{10};

// After a response that ends the connection with request bytes still
// arriving, the write side is shut first and input is drained this long, so
// that the client reads the response instead of a reset.
inline constexpr std::chrono::milliseconds kCloseLinger{500};

// The first response bytes held back: an answer that fits gets a
// Content-Length, a longer one is sent chunked.
inline constexpr size_t kResponseBufferBytes = 2048;

// Room for the head plus some body bytes read with it.
inline constexpr size_t kReadBufferBytes = kMaxHeadBytes + 16 * 1024;

}  // namespace spedra::mhttp
