// Frame encoding for the client's hot path, with buffers that are reused
// instead of allocated per frame (a 64 KiB piece otherwise costs several
// allocations, and their release costs page faults). The bytes are those of
// EncodeFrame (pkg/pb/wire.h); frames are read by FrameReader
// (pkg/pb/frame_reader.h).
//
// Thread safety: EncodeFrameReusing keeps its buffers per thread; the frame
// it gives is valid until the same thread encodes the next one.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "rpc.pb.h"

namespace spedra::pb {

// The frame (length field, then the Segment) carrying `message` on stream
// `id`.
merrors::Result<std::string_view> EncodeFrameReusing(uint32_t id, const google::protobuf::Message& message,
                                                     bool continues);

}  // namespace spedra::pb
