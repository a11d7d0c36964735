/*
 * Packs a message into a per-thread segment, then writes that segment behind its 4-byte length
 * into a per-thread string.
 */
#include "pkg/pb/conn_frame.h"

#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"

namespace spedra::pb {

merrors::Result<std::string_view> EncodeFrameReusing(uint32_t id, const google::protobuf::Message& message,
                                                     bool continues) {
  thread_local Rpc::Segment segment;
  thread_local std::string frame;
  segment.set_id(id);
  segment.set_continues(continues);
  google::protobuf::Any* any = segment.mutable_payload();
  any->set_type_url(TypeURLOf(message));
  if (!message.SerializeToString(any->mutable_value())) {
    return merrors::Failf("proto.Marshal error: {}", "cannot encode " + std::string(message.GetTypeName()));
  }
  // This call also caches the sizes that the serialization below relies on, so the segment must
  // not change in between.
  const size_t size = segment.ByteSizeLong();
  if (size > UINT32_MAX) return merrors::Failf("error marshaling segment: {} bytes is too long", size);
  // The length excludes its own four bytes: a 10-byte segment makes a 14-byte frame.
  frame.resize(4 + size);
  PutUint32LE(frame.data(), static_cast<uint32_t>(size));
  segment.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(frame.data() + 4));
  return std::string_view(frame);
}

}  // namespace spedra::pb
