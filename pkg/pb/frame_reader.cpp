#include "pkg/pb/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"

namespace spedra::pb {

FrameReader::FrameReader(mnet::Conn& conn, ByteCounter count, size_t read_ahead)
    : conn_(conn), count_(std::move(count)), buf_(read_ahead) {}

merrors::Status FrameReader::ReadFull(std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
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
  if (*n > max_body) return merrors::Failf("size {} is > max size {}", *n, max_body);
  if (body.size() < *n) body.resize(*n);
  if (auto st = ReadFull(std::span<char>(body.data(), *n)); !st) return st;
  if (!DecodeSegment(std::string_view(body.data(), *n), out))
    return merrors::Fail(merrors::Error(std::string(kSegmentDecodeError)));
  return {};
}

bool FrameReader::HasBufferedFrame() const {
  const size_t have = end_ - pos_;
  return have >= 4 && have - 4 >= GetUint32LE(buf_.data() + pos_);
}

bool DecodeSegment(std::string_view body, Rpc::Segment& out) {
  return DecodeSegmentInto(body, out) || out.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

}  // namespace spedra::pb
