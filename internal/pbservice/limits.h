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

// The bounds of one listing answer are shared with the client, which must
// be able to read every page the service sends: pb::kMaxListingCount and
// pb::kMaxListingBytes (pkg/pb/limits.h).

// Decoded requests a connection keeps for reuse (a PutRequest holds its
// first piece): about 1 MiB per busy connection.
inline constexpr size_t kMaxRecycledRequests = 16;

// Piece checksums kept for warm gets of large items (4 bytes each): 1 MiB
// covers 16 GiB of items sent straight from their files.
inline constexpr size_t kKeptPieceChecksums = 1 << 18;

// Answers of the read loop waiting for its writer task: while more wait
// (a peer that does not read), new requests go to request tasks instead.
inline constexpr size_t kMaxQueuedAnswerBytes = 8 << 20;

// Gets of items up to this size (two pieces, what the read loop's frame
// buffer holds) are answered on the connection's own thread: their
// answer is small enough to queue, and copying it costs less than waking
// a request task for it. Larger ones, and items still being written, run
// as request tasks that send their pieces from the file themselves, so
// that a long answer never holds up the connection's other streams nor
// is copied.
inline constexpr int64_t kMaxInlineGetBytes = 128 << 10;

// How long an idle request thread waits for the next task before it exits.
inline constexpr std::chrono::seconds kRequestThreadIdle{10};

// The wait before accepting again after a transient accept failure (out of
// descriptors or memory): doubled from the first to the last.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// How long a new connection may take to send its 20-byte preamble. A peer
// that connects and stays silent holds a descriptor and two threads; an
// editor sends the preamble at once, and a minute leaves room for a slow
// TLS handshake on a loaded link.
inline constexpr std::chrono::seconds kPreambleTimeout{60};

// How long an unfinished put stream may wait for its next piece before it
// is ended with ERROR and its write given up. Each open put holds a thread
// and an item in progress (which blocks other puts of that key); a client
// sends the pieces of one put back to back, so five minutes without one
// means it is gone or hostile. Connections without an open stream are
// never timed out.
inline constexpr std::chrono::minutes kPutPieceTimeout{5};

// Streams one connection may hold open at once: requests sent with more
// segments to come (a put of more than one piece), each holding a thread
// and, for a put, an item in progress until its last piece. A request
// that would open one more is answered ERROR and the connection stays;
// requests of one segment are not counted, so a client may pipeline as
// many of those as it likes. Editors keep a few streams open at a time; a
// thousand keeps what one peer can hold well below the system's limits.
inline constexpr int64_t kMaxStreamsPerConnection = 1000;

// Connections of one service instance served at once, counted from accept
// to close; beyond it a new connection is accepted and closed at once, so
// that the listen queue keeps moving and the process keeps descriptors
// and threads for the connections it has. The cap is also at most a
// quarter of the open-files limit (the plain and the TLS instance then
// hold at most half of the descriptors between them).
inline constexpr int64_t kMaxConnections = 4096;

// Streams open at once in the whole process, over every connection and
// both service instances. Each holds a request thread, and a service runs
// under a task limit (systemd's default is 4915 tasks): the bound keeps
// the request threads under half of it, so that the agent's other threads
// and the two threads of each connection served (a peer holding its whole
// share of connections, below, included) still find room, and new clients
// and health probes are served while streams are refused with ERROR.
inline constexpr int64_t kMaxOpenStreams = 2048;

// One peer address gets a share of the connection cap and of the stream
// bound: a fraction of each, so that one peer cannot shut every other
// client out, but never less than a floor high enough for a studio whose
// editors all reach the agent through one NAT address (a hundred editors
// with a few connections and streams each).
inline constexpr int64_t kPeerShareDivisor = 4;
inline constexpr int64_t kMinConnectionsPerPeer = 512;
inline constexpr int64_t kMinStreamsPerPeer = 256;

// A peer's share of a cap: a fraction of it, at least the floor, never
// more than the cap itself.
constexpr int64_t PeerShare(int64_t cap, int64_t floor) {
  const int64_t share = cap / kPeerShareDivisor;
  return share >= floor ? share : (floor < cap ? floor : cap);
}

// At most one log line per this interval about each kind of refusal
// (connections over a cap or without a thread, requests without a thread
// or over a stream bound): a flood of them must not flood the log too.
inline constexpr std::chrono::seconds kRefusedLogInterval{1};

// The limits above as one service instance applies them; the defaults are
// the production values, and tests shrink them.
struct ServiceLimits {
  std::chrono::milliseconds PreambleTimeout = kPreambleTimeout;
  std::chrono::milliseconds PutPieceTimeout = kPutPieceTimeout;
  int64_t MaxStreamsPerConnection = kMaxStreamsPerConnection;
  // 0: kMaxConnections, or a quarter of the open-files limit when that is
  // smaller.
  int64_t MaxConnections = 0;
  // 0: kMaxOpenStreams. Counted over the whole process.
  int64_t MaxOpenStreams = 0;
  // 0: PeerShare of the connection cap and of the stream bound.
  int64_t MaxConnectionsPerPeer = 0;
  int64_t MaxStreamsPerPeer = 0;
};

}  // namespace spedra::pbservice
