// What the piece codec fuzz targets share: a check that aborts with a
// message (libFuzzer then keeps the input as a crash artifact), the
// comparison of each fast decode with protobuf's own, and the quieting of
// protobuf's log (it reports every string that is not UTF-8).
//
// Thread safety: the targets run single-threaded; nothing here holds state.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cacheserver.pb.h"
#include "pkg/pb/piece_codec.h"
#include "rpc.pb.h"

#define PB_FUZZ_CHECK(cond, what)                                                         \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "pb fuzz: %s:%d: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace spedra::pb::fuzz {

inline void QuietProtobuf() { google::protobuf::SetLogHandler(nullptr); }

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Whether `part` lies within `whole` (an empty part anywhere counts).
inline bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

inline bool NoUnknownFields(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m).empty();
}

// A segment the fast path decoded against protobuf's decode of the same
// bytes: every field, no unknown fields on either, and the same encoding.
inline void CheckSameSegment(const Rpc::Segment& fast, const Rpc::Segment& want) {
  PB_FUZZ_CHECK(fast.id() == want.id(), "segment id differs");
  PB_FUZZ_CHECK(fast.continues() == want.continues(), "segment continues differs");
  PB_FUZZ_CHECK(fast.has_payload() == want.has_payload(), "segment payload presence differs");
  PB_FUZZ_CHECK(fast.payload().type_url() == want.payload().type_url(), "payload type URL differs");
  PB_FUZZ_CHECK(fast.payload().value() == want.payload().value(), "payload value differs");
  PB_FUZZ_CHECK(NoUnknownFields(want) && NoUnknownFields(want.payload()),
                "fast path took a segment with unknown fields");
  PB_FUZZ_CHECK(NoUnknownFields(fast) && NoUnknownFields(fast.payload()), "fast path left unknown fields");
  PB_FUZZ_CHECK(fast.SerializeAsString() == want.SerializeAsString(), "segment encodes differently");
}

inline void CheckSameChunk(const ChunkView& v, const Rpc::Chunk& c) {
  PB_FUZZ_CHECK(v.offset == c.offset(), "chunk offset differs");
  PB_FUZZ_CHECK(v.value == c.value(), "chunk value differs");
  PB_FUZZ_CHECK(v.checksum == c.checksum(), "chunk checksum differs");
  PB_FUZZ_CHECK(v.blobHash == c.blobhash(), "chunk blob hash differs");
  PB_FUZZ_CHECK(NoUnknownFields(c), "chunk view took a chunk with unknown fields");
}

inline void CheckSameGetResponse(const GetResponseView& v, const CacheServer::GetResponse& r) {
  PB_FUZZ_CHECK(v.code == static_cast<int32_t>(r.code()), "get response code differs");
  PB_FUZZ_CHECK(v.nspace == r.nspace(), "get response namespace differs");
  PB_FUZZ_CHECK(v.key == r.key(), "get response key differs");
  PB_FUZZ_CHECK(v.size == r.size(), "get response size differs");
  PB_FUZZ_CHECK(v.value == r.value(), "get response value differs");
  PB_FUZZ_CHECK(v.checksum == r.checksum(), "get response checksum differs");
  PB_FUZZ_CHECK(v.blobHash == r.blobhash(), "get response blob hash differs");
  PB_FUZZ_CHECK(NoUnknownFields(r), "get response view took a message with unknown fields");
}

}  // namespace spedra::pb::fuzz
