// Hand-rolled encoding and decoding of the frames that carry value pieces
// (GetResponse, PutRequest and Chunk segments). The generic path copies a
// 64 KiB piece three times per frame (into the message, into the Any, into
// the frame) and allocates for each; these write a piece once, straight
// into a reused frame buffer, and read a Chunk's or a GetResponse's piece
// in place. The bytes are exactly those protobuf's encoder writes (fields in
// number order, zero fields omitted), which the tests and the fuzz targets
// (tests/pb_fuzz) check against it.
//
// Thread safety: pure functions over the caller's buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/msync/mutex.h"
#include "rpc.pb.h"

namespace spedra::pb {

// A Chunk whose value points into the bytes it was decoded from.
struct ChunkView {
  uint64_t offset = 0;
  std::string_view value;
  uint32_t checksum = 0;
  uint64_t blobHash = 0;
};

// Decodes an encoded Chunk without copying its value. Only the plain form
// is taken (known fields with their wire types, minimal varints); anything
// else gives nullopt and the caller falls back to the protobuf decoder,
// which then accepts or refuses it as always.
std::optional<ChunkView> DecodeChunkView(std::string_view bytes);

// A GetResponse whose value points into the bytes it was decoded from.
struct GetResponseView {
  int32_t code = 0;
  std::string_view nspace;
  std::string_view key;
  uint64_t size = 0;
  std::string_view value;
  uint32_t checksum = 0;
  uint64_t blobHash = 0;
};

// As DecodeChunkView, for a GetResponse (texts must be ASCII).
std::optional<GetResponseView> DecodeGetResponseView(std::string_view bytes);

// The PutRequest of a value's first piece (`value`), as the client writes it.
struct PutRequestView {
  std::string_view nspace;
  std::string_view key;
  uint64_t size = 0;
  std::string_view value;
  uint32_t checksum = 0;
  int64_t expiration = 0;
  uint32_t retention = 0;
  int64_t creation = 0;
  int64_t creationNS = 0;
  int64_t expirationNS = 0;
  uint64_t blobHash = 0;
};

// Each replaces `frame` with one whole frame (length field, then the
// Segment of stream `id` whose payload is the message, under its type URL)
// with the piece written once, straight into the frame. The field numbers
// of the three messages live here and only here. False when the segment
// would exceed the 32-bit length.
bool EncodeChunkFrame(std::string& frame, uint32_t id, const ChunkView& chunk, bool continues);
bool EncodeGetResponseFrame(std::string& frame, uint32_t id, const GetResponseView& response, bool continues);
bool EncodePutRequestFrame(std::string& frame, uint32_t id, const PutRequestView& request, bool continues);

// A piece's frame around its piece: head, then the piece's bytes, then
// tail are exactly the frame the Encode...Frame above write, so that the
// piece can go to the socket straight from where it lies (a file) while
// only head and tail pass through memory (a put's piece: from the
// caller's buffer, without copying it into a frame first).
struct PieceFrame {
  std::string head;
  std::string tail;
};
// The piece (chunk.value, response.value) is only measured.
bool EncodeChunkFrameAround(PieceFrame& out, uint32_t id, const ChunkView& chunk, bool continues);
bool EncodeGetResponseFrameAround(PieceFrame& out, uint32_t id, const GetResponseView& response, bool continues);
bool EncodePutRequestFrameAround(PieceFrame& out, uint32_t id, const PutRequestView& request, bool continues);

// Decodes an encoded Segment into `out`, reusing the buffers `out` already
// holds (protobuf's own decoder frees the payload and allocates it afresh,
// which for a 64 KiB piece means page faults and a free on another thread).
// Only the plain form is taken (id, one payload holding an ASCII type URL
// and a value, continues 0 or 1, minimal varints, nothing unknown); false
// for anything else, and the caller then uses protobuf's decoder. `out`
// must hold no unknown fields (see Reusable).
bool DecodeSegmentInto(std::string_view bytes, Rpc::Segment& out);

// Whether a decoded segment may be handed to DecodeSegmentInto again.
bool Reusable(const Rpc::Segment& segment);

// The start of an encoded Segment in the plain form whose payload's value
// comes last in the payload, so that a reader can put the value's bytes
// straight where they belong: `prefix` is the first bytes of a Segment of
// `size` bytes in all. The value's first bytes may already be in the
// prefix (from valueStart on).
struct SegmentHead {
  uint32_t id = 0;
  bool continues = false;
  std::string_view typeURL;  // in the prefix
  size_t valueStart = 0;     // offset of the payload's value in the Segment
  size_t valueSize = 0;
  size_t payloadEnd = 0;  // offset just past the payload
};
// Nullopt when the prefix is not such a start (the caller then decodes
// the whole Segment with DecodeSegmentInto or protobuf).
std::optional<SegmentHead> ParseSegmentHead(std::string_view prefix, size_t size);
// The Segment's bytes after the payload: true when they hold only a
// continues flag (0 or 1, minimal form), which updates head.continues.
bool ParseSegmentTail(std::string_view tail, SegmentHead& head);

// Decoded segments given back by their consumers, for the reader of a
// connection to decode the next frames into (see DecodeSegmentInto). In
// steady state the reader takes one as a consumer gives one back; the
// bound (a stream queue's worth) keeps what an idle connection holds to
// about 1 MiB. Safe to use from any thread.
class SegmentPool {
 public:
  explicit SegmentPool(size_t max = 16) : max_(max) {}
  // A given-back segment, or a fresh one.
  Rpc::Segment Take();
  void Give(Rpc::Segment&& segment);

 private:
  const size_t max_;
  msync::Mutex lock_;
  std::vector<Rpc::Segment> segments_ SPEDRA_GUARDED_BY(lock_);
};

}  // namespace spedra::pb
