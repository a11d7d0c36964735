// Frame encoding and decoding for the client's hot path, with buffers that
// are reused instead of allocated per frame (a 64 KiB piece otherwise costs
// several allocations, and their release costs page faults). The bytes are
// those of EncodeFrame and ReadFrame (pkg/pb/wire.h).
//
// Thread safety: EncodeFrameReusing keeps its buffers per thread; the frame
// it gives is valid until the same thread encodes the next one.
// ReadSegmentReusing uses the caller's buffer.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "rpc.pb.h"

namespace spedra::pb {

// The frame (length field, then the Segment) carrying `message` on stream
// `id`.
merrors::Result<std::string_view> EncodeFrameReusing(uint32_t id, const google::protobuf::Message& message,
                                                     bool continues);

// Reads one frame whose body is at most `max_body` bytes into `body` (grown
// as needed, never shrunk) and decodes it into `out`, reusing the buffers
// `out` holds. A longer frame fails with "size %d is > max size %d" before
// anything is read or allocated for it.
merrors::Status ReadSegmentReusing(mnet::Conn& conn, std::string& body, size_t max_body, Rpc::Segment& out);

}  // namespace spedra::pb
