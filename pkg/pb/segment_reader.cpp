/*
 * Turns a byte stream of length-prefixed frames into segments through a state machine that can
 * pause at any read. Next runs the stage it was left in, and Fill tops up that stage's target from
 * the read-ahead first, then from the socket through ReadSome. Because the stage, the fill count
 * and the partial data are members, a stopped call resumes at the exact byte. Small frames are
 * decoded whole; large ones go through prefix, value and tail, falling back to a whole decode when
 * their layout isn't plain. Done swaps the result out and rearms the machine for the next length.
 */
#include "pkg/pb/segment_reader.h"

#include <algorithm>
#include <cstring>

#include "pkg/pb/frame_reader.h"
#include "pkg/pb/wire.h"

namespace spedra::pb {

SegmentReader::SegmentReader(mnet::Conn& conn, size_t max_body)
    : conn_(conn), max_body_(max_body), wakeable_(conn.CanWakeReads()), buf_(FrameReader::kReadAhead) {}

// True means n holds at least one new byte; false means a stop, with n untouched. The branch that
// uses plain Read ignores `then`, so n can exceed into.size() only in the other two.
merrors::Result<bool> SegmentReader::ReadSome(std::span<char> into, size_t& n, int wake_fd, std::span<char> then) {
  merrors::Result<size_t> r = size_t{0};
  if (wake_fd == kLook) {
    // A look on a socket whose reads cannot be woken would wait.
    if (!wakeable_) return false;
    r = conn_.ReadOrWakeTwo(into, then, -1);
  } else if (wake_fd >= 0 && wakeable_) {
    r = conn_.ReadOrWakeTwo(into, then, wake_fd);
  } else {
    r = conn_.Read(into);
  }
  if (!r) {
    if (merrors::Is(r.error(), mnet::ErrWoken) || merrors::Is(r.error(), merrors::ErrDeadlineExceeded)) return false;
    return merrors::Fail(r.error());
  }
  // Zero bytes is the end of the stream. It is a clean end only if not even one length byte of a
  // next frame has arrived.
  if (*r == 0) {
    const bool between = stage_ == Stage::kLength && got_ == 0;
    return merrors::Fail(between ? merrors::Error(merrors::ErrEOF) : merrors::Error(merrors::ErrUnexpectedEOF));
  }
  n = *r;
  return true;
}

// A target that is already full, or empty, succeeds without a read, so buffered frames come out
// even in a look on an unwakeable connection.
merrors::Result<bool> SegmentReader::Fill(std::span<char> target, size_t& got, int wake_fd) {
  while (got < target.size()) {
    if (pos_ < end_) {
      const size_t n = std::min(target.size() - got, end_ - pos_);
      std::memcpy(target.data() + got, buf_.data() + pos_, n);
      pos_ += n;
      got += n;
      continue;
    }
    size_t n = 0;
    // The rest of a piece goes straight where it belongs, and what comes
    // after it (the next frame's start) into the read-ahead in the same
    // call, sparing a read of its own.
    if (target.size() - got >= FrameReader::kDirectRead) {
      // The read-ahead is empty here, so overwriting it loses nothing. With want = 5000 and n =
      // 5300, the target is full and buf_ holds 300 bytes of what follows.
      const size_t want = target.size() - got;
      auto ok = ReadSome(target.subspan(got), n, wake_fd, std::span<char>(buf_));
      if (!ok || !*ok) return ok;
      if (n <= want) {
        got += n;
        continue;
      }
      got = target.size();
      pos_ = 0;
      end_ = n - want;
      continue;
    }
    pos_ = end_ = 0;
    auto ok = ReadSome(std::span<char>(buf_), n, wake_fd);
    if (!ok || !*ok) return ok;
    end_ = n;
  }
  return true;
}

// The swap leaves the caller's old message in seg_, stale fields included, which is why its reuse
// is checked before the next decode.
merrors::Result<SegmentReader::Got> SegmentReader::Done(Rpc::Segment& out) {
  out.Swap(&seg_);
  stage_ = Stage::kLength;
  got_ = 0;
  return Got::kSegment;
}

merrors::Result<SegmentReader::Got> SegmentReader::Decoded(std::string_view body, Rpc::Segment& out) {
  // What the caller swapped in last time may hold fields the plain decoder
  // would keep.
  if (!Reusable(seg_)) seg_.Clear();
  if (!DecodeSegment(body, seg_)) return merrors::Fail(merrors::Error(std::string(kSegmentDecodeError)));
  return Done(out);
}

merrors::Result<SegmentReader::Got> SegmentReader::Next(Rpc::Segment& out, int wake_fd) {
  for (;;) {
    switch (stage_) {
      case Stage::kLength: {
        auto ok = Fill(len_bytes_, got_, wake_fd);
        if (!ok) return merrors::Fail(ok.error());
        if (!*ok) return Got::kStopped;
        len_ = GetUint32LE(len_bytes_.data());
        // Checked before body_ or the value is sized from it, so a peer's length cannot force an
        // allocation above max_body_.
        if (len_ > max_body_) return merrors::Failf("size {} is > max size {}", len_, max_body_);
        got_ = 0;
        if (len_ < FrameReader::kInPlaceFrame) {
          if (body_.size() < len_) body_.resize(len_);
          stage_ = Stage::kSmall;
        } else {
          stage_ = Stage::kPrefix;
        }
        continue;
      }
      case Stage::kSmall:
      case Stage::kWhole: {
        // body_ only grows, so len_ and not body_.size() bounds the frame. kWhole differs from
        // kSmall only in starting with the prefix already copied in.
        auto ok = Fill(std::span<char>(body_.data(), len_), got_, wake_fd);
        if (!ok) return merrors::Fail(ok.error());
        if (!*ok) return Got::kStopped;
        return Decoded(std::string_view(body_.data(), len_), out);
      }
      case Stage::kPrefix: {
        // A large frame (a value's piece): its start is looked at, and the
        // payload's value then read straight into the segment.
        auto ok = Fill(prefix_, got_, wake_fd);
        if (!ok) return merrors::Fail(ok.error());
        if (!*ok) return Got::kStopped;
        const std::string_view start(prefix_.data(), prefix_.size());
        std::optional<SegmentHead> head = ParseSegmentHead(start, len_);
        if (!head || !Reusable(seg_)) {
          if (body_.size() < len_) body_.resize(len_);
          std::memcpy(body_.data(), prefix_.data(), prefix_.size());
          got_ = prefix_.size();
          stage_ = Stage::kWhole;
          continue;
        }
        head_ = *head;
        google::protobuf::Any* any = seg_.mutable_payload();
        any->mutable_type_url()->assign(head_.typeURL);
        head_.typeURL = {};  // it pointed into the prefix
        std::string& value = *any->mutable_value();
        value.resize(head_.valueSize);
        // The prefix may already hold some or all of the value: with valueStart 50, up to 78 of
        // its 128 bytes are value.
        const size_t have = std::min(prefix_.size() - head_.valueStart, head_.valueSize);
        std::memcpy(value.data(), prefix_.data() + head_.valueStart, have);
        got_ = have;
        stage_ = Stage::kValue;
        continue;
      }
      case Stage::kValue: {
        std::string& value = *seg_.mutable_payload()->mutable_value();
        auto ok = Fill(std::span<char>(value.data(), value.size()), got_, wake_fd);
        if (!ok) return merrors::Fail(ok.error());
        if (!*ok) return Got::kStopped;
        // What follows the payload: a continues flag at most.
        const size_t from = std::min(head_.payloadEnd, prefix_.size());
        const size_t in_prefix = prefix_.size() - from;
        tail_.assign(prefix_.data() + from, in_prefix);
        tail_.resize(in_prefix + (len_ - std::max(head_.payloadEnd, prefix_.size())));
        got_ = in_prefix;
        stage_ = Stage::kTail;
        continue;
      }
      case Stage::kTail: {
        auto ok = Fill(std::span<char>(tail_.data(), tail_.size()), got_, wake_fd);
        if (!ok) return merrors::Fail(ok.error());
        if (!*ok) return Got::kStopped;
        if (!ParseSegmentTail(tail_, head_)) {
          // Not plain after all: the frame as it came, decoded whole.
          std::string whole(prefix_.data(), head_.valueStart);
          whole += seg_.payload().value();
          whole += tail_;
          return Decoded(whole, out);
        }
        seg_.set_id(head_.id);
        seg_.set_continues(head_.continues);
        return Done(out);
      }
    }
  }
}

bool SegmentReader::HasBufferedFrame() const {
  if (stage_ != Stage::kLength || got_ != 0) return false;
  const size_t have = end_ - pos_;
  // Subtracting 4 from `have`, once it is known to be at least 4, avoids adding to a length near
  // the 32-bit limit, where the sum could wrap.
  return have >= 4 && have - 4 >= GetUint32LE(buf_.data() + pos_);
}

}  // namespace spedra::pb
