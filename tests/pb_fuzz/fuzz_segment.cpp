// Fuzz target: arbitrary bytes as the body of a frame, decoded by the
// plain-form segment decoder into recycled segments and by protobuf. When
// the fast path takes the bytes, protobuf must take them too, to the same
// fields. The bytes are decoded
//   - whole, into a fresh segment and into segments that hold an earlier
//     decode (a large payload, an empty payload, no payload);
//   - as a run of frames, each one length byte then that many bytes (the
//     last one cut short), read one after another the way the connection
//     readers do: a segment from a pool, the fast path or else protobuf's
//     decoder into that same segment, the segment given back to the pool.
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/pb_fuzz/fuzz_check.h"

using namespace spedra;
using pb::fuzz::CheckSameSegment;

namespace {

// Decodes `bytes` into `seg` as a reader does; whatever the fast path
// takes must equal protobuf's decode. False when neither takes it.
bool ReadLikeAReader(std::string_view bytes, Rpc::Segment& seg) {
  Rpc::Segment want;
  const bool protobufTakes = want.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  if (pb::DecodeSegmentInto(bytes, seg)) {
    PB_FUZZ_CHECK(protobufTakes, "fast path took a segment protobuf refuses");
    CheckSameSegment(seg, want);
    PB_FUZZ_CHECK(pb::Reusable(seg), "a fast-path segment is not reusable");
    return true;
  }
  const bool fallback = seg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  PB_FUZZ_CHECK(fallback == protobufTakes, "protobuf decodes into a reused segment differently");
  if (fallback) {
    PB_FUZZ_CHECK(seg.SerializeAsString() == want.SerializeAsString(), "fallback decode differs");
  }
  return fallback;
}

// A segment that held an earlier decode of `earlier` (encoded).
Rpc::Segment Holding(const std::string& earlier) {
  Rpc::Segment seg;
  PB_FUZZ_CHECK(pb::DecodeSegmentInto(earlier, seg), "fast path refused a plain segment");
  return seg;
}

// A payload larger than most inputs, so that a later decode lands in
// buffers with room to spare.
const std::string& LargePayload() {
  static const std::string bytes = [] {
    Rpc::Segment s;
    s.set_id(0xfffffff0);
    s.set_continues(true);
    s.mutable_payload()->set_type_url("type.googleapis.com/Rpc.Chunk");
    s.mutable_payload()->set_value(std::string(4096, 'p'));
    return s.SerializeAsString();
  }();
  return bytes;
}

const std::string& EmptyPayload() {
  static const std::string bytes = [] {
    Rpc::Segment s;
    s.set_id(3);
    s.set_continues(true);
    s.mutable_payload();
    return s.SerializeAsString();
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pb::fuzz::QuietProtobuf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = pb::fuzz::Bytes(data, size);

  Rpc::Segment fresh;
  ReadLikeAReader(bytes, fresh);
  for (const std::string* earlier : {&LargePayload(), &EmptyPayload()}) {
    Rpc::Segment seg = Holding(*earlier);
    ReadLikeAReader(bytes, seg);
  }
  Rpc::Segment noPayload = Holding(LargePayload());
  PB_FUZZ_CHECK(pb::DecodeSegmentInto(std::string_view("\x08\x05", 2), noPayload), "fast path refused id 5");
  PB_FUZZ_CHECK(!noPayload.has_payload(), "payload kept from an earlier decode");
  ReadLikeAReader(bytes, noPayload);

  // The run of frames, through a pool of one as in the readers.
  pb::SegmentPool pool(1);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    const std::string_view frame = rest.substr(1, n);
    rest.remove_prefix(1 + n);
    Rpc::Segment seg = pool.Take();
    if (!ReadLikeAReader(frame, seg)) continue;  // a reader drops the connection; go on regardless
    pool.Give(std::move(seg));
  }
  return 0;
}
