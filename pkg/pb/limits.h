// The bounds that both ends of the pxmv2 protocol must agree on: what the
// service may put into one answer, and so what the client must be able to
// read. The service's own limits against its peers live in
// internal/pbservice/limits.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spedra::pb {

// Bounds of one listing answer, so that it can always be framed and held
// whatever count the caller asks for. The store accepts keys far larger
// than a piece, so a page of a thousand keys can weigh tens of megabytes;
// a page whose entries would pass the byte bound is cut short there, and
// the caller asks for the rest with the next marker.
inline constexpr uint32_t kMaxListingCount = 100000;
inline constexpr size_t kMaxListingBytes = 64u << 20;

// What framing adds to a listing page of kMaxListingBytes counted bytes:
// the answer's code, the Any and Segment wrappers. The entries' own tags
// and lengths, and the namespace a key listing echoes, are part of the
// count.
inline constexpr size_t kListingFrameOverhead = 64u << 10;

// The largest frame body the client accepts from a service: every answer
// the service can send fits (a value piece is at most 64 KiB; a listing
// page at most kMaxListingBytes and its framing), while a faulty peer
// cannot make the client allocate without bound.
inline constexpr uint32_t kMaxClientFrameSize = static_cast<uint32_t>(kMaxListingBytes + kListingFrameOverhead);

}  // namespace spedra::pb
