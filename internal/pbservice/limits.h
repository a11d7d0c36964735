// The limits of the Protobuf service, in one place. Each bounds what one
// peer can make the service hold in memory or wait for; a new limit (on
// connections, on streams, a deadline) belongs here, with why it is what it
// is. Idle connections are never timed out: editors keep theirs for hours.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace spedra::pbservice {

// The largest frame body the service accepts: a full 64 KiB piece in a
// Chunk, wrapped in Any and Segment, stays far below it.
inline constexpr size_t maxSegmentSize = 131072;

// How long the reader waits for room in a stream queue before it gives the
// connection up: a handler that stopped taking its stream's segments must
// not hold the connection's other streams forever.
inline constexpr std::chrono::seconds kStreamQueueTimeout{30};

// How often a stopping connection looks at its count of running requests
// (it is also woken when the count changes).
inline constexpr std::chrono::seconds kOutstandingPoll{1};

// Bounds of one listing answer, so that it can always be framed and held
// whatever count the caller asks for.
inline constexpr uint32_t kMaxListingCount = 100000;
inline constexpr size_t kMaxListingBytes = 64u << 20;

// Decoded requests a connection keeps for reuse (a PutRequest holds its
// first piece): about 1 MiB per busy connection.
inline constexpr size_t kMaxRecycledRequests = 16;

// How long an idle request thread waits for the next task before it exits.
inline constexpr std::chrono::seconds kRequestThreadIdle{10};

// The wait before accepting again after a transient accept failure (out of
// descriptors or memory): doubled from the first to the last.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

}  // namespace spedra::pbservice
