// Fuzz target: arbitrary bytes as an encoded GetResponse, read in place by
// the GetResponse view and decoded by protobuf. When the view takes the
// bytes, protobuf must take them too, to the same fields, and the view's
// texts and value must lie within the bytes they were read from.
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
  CacheServer::GetResponse want;
  const bool protobufTakes = want.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const std::optional<pb::GetResponseView> view = pb::DecodeGetResponseView(bytes);
  if (!view) return 0;
  PB_FUZZ_CHECK(protobufTakes, "get response view took a message protobuf refuses");
  PB_FUZZ_CHECK(pb::fuzz::Inside(view->nspace, bytes) && pb::fuzz::Inside(view->key, bytes) &&
                    pb::fuzz::Inside(view->value, bytes),
                "get response view points outside the input");
  pb::fuzz::CheckSameGetResponse(*view, want);
  return 0;
}
