#include "pkg/pb/segment_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "pkg/pb/frame_reader.h"
#include "pkg/pb/wire.h"

namespace spedra::pb {
namespace {

// Hands out its bytes in the pieces it was given; an empty piece stands for
// a wake-up (ReadOrWake stops there once). Then the end of the stream.
class StopConn : public mnet::Conn {
 public:
  StopConn(std::vector<std::string> pieces, bool wakeable)
      : pieces_(pieces.begin(), pieces.end()), wakeable_(wakeable) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    return Take(buf);
  }
  bool CanWakeReads() const override { return wakeable_; }
  merrors::Result<size_t> ReadOrWake(std::span<char> buf, int wake_fd) override {
    (void)wake_fd;
    if (!pieces_.empty() && pieces_.front().empty()) {
      pieces_.pop_front();
      return merrors::Fail(merrors::Error(mnet::ErrWoken));
    }
    return Take(buf);
  }
  // Fills the second buffer from the next piece once the first is full, as
  // a socket's one read of both would.
  merrors::Result<size_t> ReadOrWakeTwo(std::span<char> first, std::span<char> second, int wake_fd) override {
    auto n = ReadOrWake(first, wake_fd);
    if (!n || *n < first.size() || pieces_.empty() || pieces_.front().empty()) return n;
    auto more = Take(second);
    return *n + more.value_or(0);
  }
  merrors::Status Write(std::string_view) override { return {}; }
  merrors::Status Shutdown() override { return {}; }
  merrors::Status Close() override { return {}; }
  mnet::Addr LocalAddr() const override { return {}; }
  mnet::Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(mnet::Deadline) override {}
  void SetWriteDeadline(mnet::Deadline) override {}

  int reads = 0;

 private:
  merrors::Result<size_t> Take(std::span<char> buf) {
    ++reads;
    if (pieces_.empty()) return size_t{0};
    std::string& p = pieces_.front();
    const size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }

  std::deque<std::string> pieces_;
  const bool wakeable_;
};

Rpc::Segment Seg(uint32_t id, const std::string& url, const std::string& value, bool continues) {
  Rpc::Segment seg;
  seg.set_id(id);
  seg.mutable_payload()->set_type_url(url);
  seg.mutable_payload()->set_value(value);
  seg.set_continues(continues);
  return seg;
}

std::string FrameOf(const std::string& body) {
  std::string out(4, '\0');
  PutUint32LE(out.data(), static_cast<uint32_t>(body.size()));
  return out + body;
}

// Every way a frame is read: small ones whole, a piece's value in place,
// a large one whose end is not plain (an unknown field after the payload)
// and one whose start is not (the continues flag first).
struct Stream {
  std::string bytes;
  std::vector<std::string> bodies;  // as protobuf encodes what was decoded
};

Stream Frames() {
  Stream s;
  auto add = [&](const std::string& body) {
    s.bytes += FrameOf(body);
    Rpc::Segment want;
    EXPECT_TRUE(want.ParseFromString(body));
    s.bodies.push_back(want.SerializeAsString());
  };
  add(Seg(1, TypeURL<Rpc::Chunk>(), "a", false).SerializeAsString());
  add(Seg(2, TypeURL<Rpc::Chunk>(), std::string(20000, 'p'), true).SerializeAsString());
  add(Seg(3, TypeURL<Rpc::Error>(), "", false).SerializeAsString());
  std::string odd_tail = Seg(4, TypeURL<Rpc::Chunk>(), std::string(9000, 't'), true).SerializeAsString();
  odd_tail += std::string("\x48\x07", 2);  // field 9, varint 7
  add(odd_tail);
  std::string odd_start =
      std::string("\x18\x01", 2) + Seg(5, TypeURL<Rpc::Chunk>(), std::string(9000, 's'), false).SerializeAsString();
  add(odd_start);
  add(std::string());  // an empty segment
  return s;
}

// Reads every segment with `wake_fd`; gives their encodings, and the count
// of stops on the way.
std::vector<std::string> ReadAll(SegmentReader& reader, size_t count, int wake_fd, int* stops) {
  std::vector<std::string> got;
  Rpc::Segment seg;
  while (got.size() < count) {
    auto r = reader.Next(seg, wake_fd);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      break;
    }
    if (*r == SegmentReader::Got::kStopped) {
      ++*stops;
      continue;
    }
    got.push_back(seg.SerializeAsString());
  }
  return got;
}

TEST(SegmentReader, StopsAnywhereAndGoesOnWithoutLosingAByte) {
  const Stream s = Frames();
  // A stop after every byte: every state of a frame is left and resumed.
  std::vector<std::string> bytewise;
  for (char c : s.bytes) {
    bytewise.emplace_back(1, c);
    bytewise.emplace_back();
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int wake_fd;
  };
  const std::vector<Case> cases = {
      {"in one piece", {s.bytes}, 7},
      {"a stop after every byte", bytewise, 7},
      {"looks only, a stop after every byte", bytewise, SegmentReader::kLook},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopConn conn(c.pieces, true);
    SegmentReader reader(conn, 1 << 20);
    int stops = 0;
    EXPECT_EQ(ReadAll(reader, s.bodies.size(), c.wake_fd, &stops), s.bodies);
    if (c.pieces.size() > 1) {
      EXPECT_GT(stops, 0);
    }
    Rpc::Segment seg;
    auto end = reader.Next(seg, c.wake_fd);
    while (end && *end == SegmentReader::Got::kStopped) end = reader.Next(seg, c.wake_fd);
    ASSERT_FALSE(end);
    EXPECT_TRUE(merrors::Is(end.error(), merrors::ErrEOF));
  }
}

// A piece's rest read straight into its value and the next frame's start
// into the read-ahead in one read: every size around the reader's bounds,
// however the bytes come, gives what FrameReader decodes.
TEST(SegmentReader, PiecesAcrossTheReadAheadGiveTheDecodersSegments) {
  std::string bytes;
  for (size_t size : {FrameReader::kDirectRead - 1, FrameReader::kDirectRead, FrameReader::kReadAhead - 5,
                      FrameReader::kReadAhead, FrameReader::kReadAhead + 1, size_t{65536}, size_t{1}}) {
    bytes += FrameOf(
        Seg(static_cast<uint32_t>(size), TypeURL<Rpc::Chunk>(), std::string(size, 'v'), true).SerializeAsString());
    bytes += FrameOf(Seg(2, TypeURL<Rpc::Error>(), "e", false).SerializeAsString());
  }
  std::vector<std::string> want;
  {
    StopConn conn({bytes}, false);
    FrameReader frames(conn);
    std::string body;
    Rpc::Segment seg;
    while (frames.ReadSegment(body, 1 << 20, seg)) want.push_back(seg.SerializeAsString());
  }
  ASSERT_EQ(want.size(), 14u);
  auto split = [&](size_t every) {
    std::vector<std::string> out;
    for (size_t at = 0; at < bytes.size(); at += every) out.push_back(bytes.substr(at, every));
    return out;
  };
  for (size_t every : {bytes.size(), size_t{4093}, FrameReader::kReadAhead + 7, size_t{65536}}) {
    SCOPED_TRACE(every);
    StopConn conn(split(every), true);
    SegmentReader reader(conn, 1 << 20);
    int stops = 0;
    EXPECT_EQ(ReadAll(reader, want.size(), 7, &stops), want);
    EXPECT_EQ(stops, 0);
  }
}

TEST(SegmentReader, EndsAndBadFramesFailTheSocket) {
  const std::string frame = FrameOf(Seg(1, TypeURL<Rpc::Chunk>(), std::string(5000, 'v'), false).SerializeAsString());
  std::string too_long(4, '\0');
  PutUint32LE(too_long.data(), 10001);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the end between frames", "", "EOF"},
      {"the end inside a length", frame.substr(0, 2), "unexpected EOF"},
      {"the end inside a value", frame.substr(0, 3000), "unexpected EOF"},
      {"a length above the bound", too_long, "size 10001 is > max size 10000"},
      {"a body that is no segment", FrameOf("\xff\xff"), std::string(kSegmentDecodeError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // (an empty piece would be a wake-up)
    StopConn conn(c.bytes.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.bytes}, true);
    SegmentReader reader(conn, 10000);
    Rpc::Segment seg;
    auto r = reader.Next(seg, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A look never waits on a socket whose reads cannot be woken; a reader
// that may wait reads it as Read would.
TEST(SegmentReader, ALookOnAnUnwakeableSocketReadsNothing) {
  const std::string two = FrameOf(Seg(1, TypeURL<Rpc::Chunk>(), "x", false).SerializeAsString()) +
                          FrameOf(Seg(2, TypeURL<Rpc::Chunk>(), "y", false).SerializeAsString());
  StopConn conn({two}, false);
  SegmentReader reader(conn, 1000);
  Rpc::Segment seg;
  auto look = reader.Next(seg, SegmentReader::kLook);
  ASSERT_TRUE(look);
  EXPECT_EQ(*look, SegmentReader::Got::kStopped);
  EXPECT_EQ(conn.reads, 0);
  EXPECT_FALSE(reader.HasBufferedFrame());
  auto first = reader.Next(seg, SegmentReader::kWait);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, SegmentReader::Got::kSegment);
  EXPECT_EQ(seg.id(), 1u);
  // Both came in one read: the second is taken without touching the socket.
  EXPECT_TRUE(reader.HasBufferedFrame());
  auto second = reader.Next(seg, SegmentReader::kLook);
  ASSERT_TRUE(second);
  ASSERT_EQ(*second, SegmentReader::Got::kSegment);
  EXPECT_EQ(seg.id(), 2u);
  EXPECT_EQ(conn.reads, 1);
  EXPECT_FALSE(reader.HasBufferedFrame());
}

}  // namespace
}  // namespace spedra::pb
