/*
 * Turns a byte stream into length-prefixed segments, copying large payload values as little as it
 * can. ReadFull is the only code that takes bytes from the connection, so the length, body, prefix
 * and tail reads share one buffer position and must follow stream order. ReadSegment decodes small
 * frames from `body`; for large ones it parses a prefix, reads the value into the segment, then
 * checks the tail. When a large frame does not fit that route, its bytes are reassembled and go
 * through DecodeSegment.
 */
#include "pkg/pb/frame_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"

namespace spedra::pb {

FrameReader::FrameReader(mnet::Conn& conn, ByteCounter count, size_t read_ahead)
    : conn_(conn), count_(std::move(count)), buf_(read_ahead) {}

merrors::Status FrameReader::ReadFull(std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    // Buffered bytes are used up before the connection is read again. With 1000 buffered and 20000
    // wanted, 1000 are copied, then reads go direct until fewer than 8192 remain, which come
    // through the buffer.
    if (pos_ == end_) {
      const size_t want = out.size() - got;
      const bool direct = buf_.empty() || want >= kDirectRead;
      std::span<char> into = direct ? out.subspan(got) : std::span<char>(buf_);
      auto n = conn_.Read(into);
      if (!n) return merrors::Fail(n.error());
      if (*n == 0) return merrors::Fail(got == 0 ? merrors::Error(merrors::ErrEOF) : merrors::ErrUnexpectedEOF);
      if (direct) {
        if (count_) count_(*n);
        got += *n;
        continue;
      }
      // A refill is not counted here; its bytes reach the counter only as they are copied out.
      pos_ = 0;
      end_ = *n;
    }
    const size_t n = std::min(out.size() - got, end_ - pos_);
    std::memcpy(out.data() + got, buf_.data() + pos_, n);
    pos_ += n;
    got += n;
    if (count_) count_(n);
  }
  return {};
}

merrors::Result<uint32_t> FrameReader::ReadLength() {
  char size[4];
  if (auto st = ReadFull(size); !st) return merrors::Fail(st.error());
  return GetUint32LE(size);
}

merrors::Status FrameReader::ReadSegment(std::string& body, size_t max_body, Rpc::Segment& out) {
  auto n = ReadLength();
  if (!n) return merrors::Fail(n.error());
  // The length is already consumed, so after this failure the stream stands at the start of the
  // unread body.
  if (*n > max_body) return merrors::Failf("size {} is > max size {}", *n, max_body);
  const auto bad = [] { return merrors::Fail(merrors::Error(std::string(kSegmentDecodeError))); };
  if (*n < kInPlaceFrame) {
    // `body` may be longer than this frame and hold old bytes past *n, so the decode is bounded by
    // *n.
    if (body.size() < *n) body.resize(*n);
    if (auto st = ReadFull(std::span<char>(body.data(), *n)); !st) return st;
    if (!DecodeSegment(std::string_view(body.data(), *n), out)) return bad();
    return {};
  }
  // A large frame (a value's piece): its start is read and looked at, and
  // the payload's value then read straight into the segment, sparing a
  // copy of the piece through `body`.
  std::array<char, kSegmentHeadBytes> prefix{};
  if (auto st = ReadFull(prefix); !st) return st;
  const std::string_view start(prefix.data(), prefix.size());
  std::optional<SegmentHead> head = ParseSegmentHead(start, *n);
  if (!head || !Reusable(out)) {
    if (body.size() < *n) body.resize(*n);
    // These 128 bytes have already left the stream, so they are put back in front of the rest.
    std::memcpy(body.data(), prefix.data(), prefix.size());
    if (auto st = ReadFull(std::span<char>(body.data() + prefix.size(), *n - prefix.size())); !st) return st;
    if (!DecodeSegment(std::string_view(body.data(), *n), out)) return bad();
    return {};
  }
  google::protobuf::Any* any = out.mutable_payload();
  any->mutable_type_url()->assign(head->typeURL);
  std::string& value = *any->mutable_value();
  value.resize(head->valueSize);
  // The part of the value that came with the prefix: with valueStart 40 and a long value, 88
  // bytes. A failed read after this leaves `out` partly filled.
  const size_t have = std::min(prefix.size() - head->valueStart, head->valueSize);
  std::memcpy(value.data(), prefix.data() + head->valueStart, have);
  if (auto st = ReadFull(std::span<char>(value.data() + have, head->valueSize - have)); !st) return st;
  // What follows the payload: a continues flag at most.
  std::array<char, 16> tail{};
  // Bytes after the payload may lie in the prefix, on the stream, or both. With *n 5000 and
  // payloadEnd 100, 28 are in the prefix and 4872 are unread.
  const size_t tailSize = *n - std::max(head->payloadEnd, prefix.size());
  const size_t inPrefix = prefix.size() > head->payloadEnd ? prefix.size() - head->payloadEnd : 0;
  // The frame as it came, for the rare segment that is not plain after
  // all: decoded whole.
  auto decodeWhole = [&](std::string_view rest) -> merrors::Status {
    // Built in a separate string because `value` lives inside `out`, which the decode overwrites.
    std::string whole(start.substr(0, head->valueStart));
    whole += value;
    whole += rest;
    if (!DecodeSegment(whole, out)) return bad();
    return {};
  };
  if (tailSize + inPrefix > tail.size()) {
    std::string rest(start.substr(head->payloadEnd < prefix.size() ? head->payloadEnd : prefix.size()));
    rest.resize(inPrefix + tailSize);
    if (auto st = ReadFull(std::span<char>(rest.data() + inPrefix, tailSize)); !st) return st;
    return decodeWhole(rest);
  }
  if (inPrefix > 0) std::memcpy(tail.data(), prefix.data() + head->payloadEnd, inPrefix);
  if (auto st = ReadFull(std::span<char>(tail.data() + inPrefix, tailSize)); !st) return st;
  const std::string_view rest(tail.data(), inPrefix + tailSize);
  if (!ParseSegmentTail(rest, *head)) return decodeWhole(rest);
  out.set_id(head->id);
  out.set_continues(head->continues);
  return {};
}

bool FrameReader::HasBufferedFrame() const {
  // The test for 4 bytes comes first, since `have - 4` would wrap below that. With 10 bytes
  // buffered, a length of 6 passes and 7 does not.
  const size_t have = end_ - pos_;
  return have >= 4 && have - 4 >= GetUint32LE(buf_.data() + pos_);
}

bool DecodeSegment(std::string_view body, Rpc::Segment& out) {
  // ParseFromArray clears `out` first, so nothing from a failed first attempt remains.
  return DecodeSegmentInto(body, out) || out.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

}  // namespace spedra::pb
