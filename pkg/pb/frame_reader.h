// FrameReader: the one reader of the frames of a Protobuf cache
// connection, for the service and the client alike. A frame is a
// little-endian 32-bit length, then that many bytes of one Rpc.Segment.
//
// Reads go through a small read-ahead buffer, so that several small frames
// (heads, gets, the length fields) cost one system call, while reads of at
// least kDirectRead bytes (the bodies of value pieces) go straight into the
// caller's buffer instead of being copied through it. Every byte handed
// out is reported to the optional counter, also the bytes of a read that
// fails partway (the service's "bytes_in").
//
//   pb::FrameReader reader(*conn, [&](size_t n) { bytesIn->Add(n); });
//   auto n = reader.ReadLength();            // then check it against a limit
//   reader.ReadFull(std::span(buf, *n));     // and decode with DecodeSegment
//
// Thread safety: a FrameReader belongs to the one thread that reads its
// connection; the connection must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "rpc.pb.h"

namespace spedra::pb {

class FrameReader {
 public:
  // Told the number of bytes of every read handed out.
  using ByteCounter = std::function<void(size_t bytes)>;

  // Small, so that most of a piece's body is read straight into the
  // caller's buffer rather than copied through this one.
  static constexpr size_t kReadAhead = 16 << 10;
  static constexpr size_t kDirectRead = 8 << 10;
  // Frames at least this large have their payload's value read straight
  // into the segment; their first kSegmentHeadBytes hold the segment's
  // fields before the value (id, type URL, lengths).
  static constexpr size_t kInPlaceFrame = 4 << 10;
  static constexpr size_t kSegmentHeadBytes = 128;

  // `read_ahead` 0: every read goes straight to the connection, so that
  // nothing beyond the frames read is taken from it (a set-up exchange
  // before another reader takes over).
  explicit FrameReader(mnet::Conn& conn, ByteCounter count = nullptr, size_t read_ahead = kReadAhead);

  // Exactly out.size() bytes: ErrEOF when the stream ends before the first,
  // ErrUnexpectedEOF when it ends after some; a read error as it came.
  merrors::Status ReadFull(std::span<char> out);
  // The length field of the next frame.
  merrors::Result<uint32_t> ReadLength();
  // A whole frame whose body is at most `max_body` bytes, read into `body`
  // (grown as needed, never shrunk) and decoded into `out` with
  // DecodeSegment. A longer frame fails with "size %d is > max size %d"
  // before anything of its body is read or allocated.
  merrors::Status ReadSegment(std::string& body, size_t max_body, Rpc::Segment& out);
  // Whether the read-ahead holds a whole next frame, so that reading it
  // takes nothing from the connection (and cannot wait).
  bool HasBufferedFrame() const;

 private:
  mnet::Conn& conn_;
  ByteCounter count_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Decodes a frame body into `out`, reusing the buffers `out` holds when the
// body is in the plain form (DecodeSegmentInto) and through protobuf's
// decoder otherwise. False when the body is no Segment.
bool DecodeSegment(std::string_view body, Rpc::Segment& out);

// The decoder's text for a body that is no Segment.
inline constexpr std::string_view kSegmentDecodeError = "proto: cannot parse invalid wire-format data";

}  // namespace spedra::pb
