// Fuzz target: arbitrary bytes as an encoded Chunk, read in place by the
// chunk view and decoded by protobuf. When the view takes the bytes,
// protobuf must take them too, to the same fields, and the view's value
// must lie within the bytes it was read from.
#include <cstdint>
#include <string_view>

#include "tests/pb_fuzz/fuzz_check.h"

using namespace spedra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pb::fuzz::QuietProtobuf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = pb::fuzz::Bytes(data, size);
  Rpc::Chunk want;
  const bool protobufTakes = want.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const std::optional<pb::ChunkView> view = pb::DecodeChunkView(bytes);
  if (!view) return 0;
  PB_FUZZ_CHECK(protobufTakes, "chunk view took a chunk protobuf refuses");
  PB_FUZZ_CHECK(pb::fuzz::Inside(view->value, bytes), "chunk value lies outside the input");
  pb::fuzz::CheckSameChunk(*view, want);
  return 0;
}
