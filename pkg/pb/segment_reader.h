// SegmentReader: reads the frames of a client socket one segment at a
// time, in steps that may stop between any two reads of the socket (it was
// woken, its deadline passed, or, in a look, nothing was there) and go on
// later, from whichever thread reads next: what was read stays here, down
// to a frame read halfway. The frames and their decoding are FrameReader's
// (frame_reader.h): a small read-ahead, bodies of pieces read straight into
// the segment's value.
//
//   pb::SegmentReader reader(*conn, kMaxClientFrameSize);
//   auto got = reader.Next(seg, wake_fd);  // kSegment, kStopped, or an error
//
// Thread safety: one thread at a time (the socket's reader of the moment);
// the connection must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "pkg/pb/piece_codec.h"
#include "rpc.pb.h"

namespace spedra::pb {

class SegmentReader {
 public:
  enum class Got {
    kSegment,  // `out` holds the next segment
    kStopped,  // the read stopped early; nothing is lost, call again
  };

  // `wake_fd` values of Next besides a descriptor.
  static constexpr int kLook = -1;  // read only what is there
  static constexpr int kWait = -2;  // wait for bytes, without a wake-up

  SegmentReader(mnet::Conn& conn, size_t max_body);

  // Reads on towards the next segment. With `wake_fd` >= 0 a wait for bytes
  // also ends when it is readable (see mnet::Conn::ReadOrWake); a
  // connection whose reads cannot be woken then waits in Read, as with
  // kWait. With kLook it reads only what is there, and nothing at all on a
  // connection whose reads cannot be woken. The connection's read deadline
  // also stops a wait. An
  // error ends the socket: a read error, the end of the stream ("EOF"
  // between frames, "unexpected EOF" inside one), "size %d is > max size
  // %d", or a body that is no Segment. On kSegment `out` is swapped with
  // the decoded segment, so the reader decodes the next frame into what
  // the caller gave (its buffers are reused).
  merrors::Result<Got> Next(Rpc::Segment& out, int wake_fd);

  // Whether a whole next frame is already here, so that Next takes it
  // without reading the socket.
  bool HasBufferedFrame() const;

 private:
  enum class Stage { kLength, kSmall, kPrefix, kValue, kTail, kWhole };

  // Fills `target` from `got` on; false when a read stopped first.
  merrors::Result<bool> Fill(std::span<char> target, size_t& got, int wake_fd);
  // With `then`, what comes after `into` may go there (the read-ahead).
  merrors::Result<bool> ReadSome(std::span<char> into, size_t& n, int wake_fd, std::span<char> then = {});
  merrors::Result<Got> Decoded(std::string_view body, Rpc::Segment& out);
  merrors::Result<Got> Done(Rpc::Segment& out);

  mnet::Conn& conn_;
  const size_t max_body_;
  const bool wakeable_;
  std::vector<char> buf_;  // read-ahead
  size_t pos_ = 0;
  size_t end_ = 0;

  // The frame under way.
  Stage stage_ = Stage::kLength;
  size_t got_ = 0;  // bytes of the current stage's target filled
  uint32_t len_ = 0;
  std::array<char, 4> len_bytes_{};
  std::string body_;  // a small frame, or a large one decoded whole
  std::array<char, 128> prefix_{};
  SegmentHead head_;
  std::string tail_;
  Rpc::Segment seg_;  // decoded into; swapped out when whole
};

}  // namespace spedra::pb
