/*
 * Feeds a FrameReader from a scripted connection and checks three things: the segments it decodes,
 * the sizes of the reads it asks for, and the bytes it reports to its counting callback. Frames
 * are built either by EncodeFrame or by hand, the latter for forms that the normal encoder does
 * not write. ScriptConn's piece boundaries decide where a read stops, so how a test splits its
 * bytes is part of what it checks. For large frames protobuf's own parser serves as the reference
 * result.
 */
#include "pkg/pb/frame_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "pkg/pb/wire.h"

namespace spedra::pb {
namespace {

// Hands out its bytes in the pieces it was given (a read never crosses
// into the next piece), then the end of the stream; records the size of
// every read asked for.
class ScriptConn : public mnet::Conn {
 public:
  explicit ScriptConn(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    // Recorded before the end-of-stream check, so a read that finds nothing left is counted too.
    asked.push_back(buf.size());
    if (pieces_.empty()) return size_t{0};
    std::string& p = pieces_.front();
    const size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    // A used-up piece is dropped at once, so the next read starts on the following one. An empty
    // piece in the script would give a read of 0 bytes, which looks like the end of the stream.
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  merrors::Status Write(std::string_view) override { return {}; }
  merrors::Status Shutdown() override { return {}; }
  merrors::Status Close() override { return {}; }
  mnet::Addr LocalAddr() const override { return {}; }
  mnet::Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(mnet::Deadline) override {}
  void SetWriteDeadline(mnet::Deadline) override {}

  size_t Unread() const {
    size_t n = 0;
    for (const auto& p : pieces_) n += p.size();
    return n;
  }
  std::vector<size_t> asked;

 private:
  std::deque<std::string> pieces_;
};

// Gives one complete frame, length field included, so results can be joined with + to form a
// stream.
std::string Frame(uint32_t id, const std::string& value) {
  Rpc::Segment seg;
  seg.set_id(id);
  seg.mutable_payload()->set_type_url(TypeURL<Rpc::Chunk>());
  seg.mutable_payload()->set_value(value);
  auto frame = EncodeFrame(seg);
  EXPECT_TRUE(frame);
  return *frame;
}

TEST(FrameReader, SmallFramesShareOneReadAndLargeBodiesGoStraightIn) {
  const std::string small = Frame(1, "a") + Frame(2, "bb") + Frame(3, "ccc");
  const std::string large = Frame(4, std::string(60000, 'x'));
  // The large frame's four length bytes are a piece of their own, so the read that fetches them
  // cannot also bring in body bytes. That makes the number and sizes of the later reads
  // predictable.
  ScriptConn conn({small, large.substr(0, 4), large.substr(4)});
  size_t counted = 0;
  FrameReader reader(conn, [&](size_t n) { counted += n; });
  std::string body;
  Rpc::Segment seg;
  for (uint32_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(reader.ReadSegment(body, 1 << 20, seg)) << id;
    EXPECT_EQ(seg.id(), id);
  }
  EXPECT_EQ(seg.payload().value(), std::string(60000, 'x'));
  // One read for the three small frames, one for the large frame's length
  // field, one for its start (read ahead), and the rest of the value
  // straight into the segment.
  ASSERT_EQ(conn.asked.size(), 4u);
  EXPECT_EQ(conn.asked[0], FrameReader::kReadAhead);
  // What is left of the large frame once its 4 length bytes and the read-ahead part of its body
  // have been taken.
  EXPECT_EQ(conn.asked[3], large.size() - 4 - FrameReader::kReadAhead);
  // Read-ahead bytes are counted once, when they arrive, and not again when a later frame is
  // served from them.
  EXPECT_EQ(counted, small.size() + large.size());
  // The stream ends exactly between two frames, hence the plain EOF and not the unexpected one.
  EXPECT_EQ(reader.ReadLength().error().Message(), "EOF");
}

// Large frames have their payload's value read straight into the segment;
// whatever their form, the segment is the one protobuf decodes, and the
// next frame is read as it came.
TEST(FrameReader, LargeFramesDecodeAsProtobufDoes) {
  const std::string piece(65536, 'p');
  auto withPayload = [](uint32_t id, const std::string& url, const std::string& value, bool continues) {
    Rpc::Segment seg;
    seg.set_id(id);
    seg.mutable_payload()->set_type_url(url);
    seg.mutable_payload()->set_value(value);
    seg.set_continues(continues);
    return seg.SerializeAsString();
  };
  // The length field holds the body's size without its own four bytes.
  auto framed = [](const std::string& body) {
    std::string f(4, '\0');
    PutUint32LE(f.data(), static_cast<uint32_t>(body.size()));
    return f + body;
  };
  // A Segment whose payload holds its value before its type URL (fields
  // out of order, which protobuf accepts).
  std::string urlAfterValue;
  {
    google::protobuf::Any valueOnly, urlOnly;
    valueOnly.set_value(piece);
    urlOnly.set_type_url(TypeURL<Rpc::Chunk>());
    // Joined encodings of two messages parse as one merged message, which gives a value field
    // followed by a type URL field, an order the serializer does not produce itself.
    const std::string anyBytes = valueOnly.SerializeAsString() + urlOnly.SerializeAsString();
    std::string length;
    // Writes the payload's length as a varint, low seven bits first, with the high bit set while
    // more follow. A size a little over 65536 takes three bytes.
    for (uint64_t v = anyBytes.size();; v >>= 7) {
      length.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    // The bytes are id 3 (tag 0x08, value 0x03) and the payload's tag 0x12, which the length just
    // built must follow.
    urlAfterValue = std::string("\x08\x03\x12") + length + anyBytes;
  }
  const std::string plain = withPayload(9, TypeURL<Rpc::Chunk>(), piece, true);
  // The tag bytes follow from field number times 8 plus wire type: 0x18 is the continues flag,
  // 0x20 an unknown varint field 4, 0x2a an unknown bytes field 5 whose length 0x20 matches the 32
  // bytes after it. The flag set to zero needs an explicit string length, since a C string would
  // end at its zero byte.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"plain", plain},
      {"last piece", withPayload(10, TypeURL<Rpc::Chunk>(), std::string(5000, 'q'), false)},
      {"value just past the start", withPayload(11, TypeURL<Rpc::Chunk>(), std::string(4096, 'r'), false)},
      {"flag first", std::string("\x18\x01") + withPayload(12, TypeURL<Rpc::Chunk>(), piece, false)},
      {"flag twice", plain + std::string("\x18\x00", 2)},
      {"unknown field after", plain + std::string("\x20\x05")},
      {"long unknown tail", plain + std::string("\x2a\x20") + std::string(32, 'u')},
      {"type URL after value", urlAfterValue},
      {"not a segment", std::string(5000, '\xff')},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const std::string next = Frame(77, "next");
    ScriptConn conn({framed(body) + next});
    FrameReader reader(conn);
    std::string buf;
    Rpc::Segment got;
    Rpc::Segment want;
    const bool decodes = want.ParseFromString(body);
    auto st = reader.ReadSegment(buf, 1 << 20, got);
    ASSERT_EQ(static_cast<bool>(st), decodes);
    // Comparing encodings also covers unknown fields, which protobuf keeps and writes out again.
    if (decodes) EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
    Rpc::Segment after;
    // Holds for the undecodable body as well: the reader must have consumed exactly that frame's
    // bytes, or this read would start in the wrong place.
    ASSERT_TRUE(reader.ReadSegment(buf, 1 << 20, after));
    EXPECT_EQ(after.id(), 77u);
  }
}

TEST(FrameReader, WithoutReadAheadNothingBeyondTheFrameIsTaken) {
  const std::string first = Frame(7, "first");
  ScriptConn conn({first + Frame(8, "second")});
  auto seg = ReadFrame(conn, 1 << 20);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->id(), 7u);
  // ReadFrame gets the bare connection and leaves no reader behind to keep surplus bytes, so the
  // second frame must still be wholly unread.
  EXPECT_EQ(conn.Unread(), Frame(8, "second").size());
}

TEST(FrameReader, FailuresAndWhatTheyCount) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t max;
    std::string error;
    size_t counted;
  };
  const std::string frame = Frame(1, "value");
  std::string big(4, '\0');
  PutUint32LE(big.data(), 1001);
  // The explicit length 4 keeps the zero bytes of the length field; the three bytes after it are
  // the body it announces.
  const std::string junk = std::string("\x03\x00\x00\x00", 4) + "\xff\xff\xff";
  // A stream that ends before a frame's first byte gives EOF, one that ends inside a frame gives
  // unexpected EOF. The count is what was really taken: 6 is the length field plus two body bytes,
  // and the frame that is too large counts its 4 length bytes but none of its 1001 body bytes.
  const Case cases[] = {
      {"nothing", {}, 100, "EOF", 0},
      {"length cut short", {frame.substr(0, 2)}, 100, "unexpected EOF", 2},
      {"body cut short", {frame.substr(0, 6)}, 100, "unexpected EOF", 6},
      {"too large", {big + std::string(1001, 'z')}, 1000, "size 1001 is > max size 1000", 4},
      {"not a segment", {junk}, 100, std::string(kSegmentDecodeError), junk.size()},
  };
  for (const Case& c : cases) {
    ScriptConn conn(c.pieces);
    size_t counted = 0;
    FrameReader reader(conn, [&](size_t n) { counted += n; });
    std::string body;
    Rpc::Segment seg;
    auto st = reader.ReadSegment(body, c.max, seg);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_EQ(counted, c.counted) << c.name;
    // Nothing is allocated for a body that is refused.
    if (c.name == "too large") {
      EXPECT_EQ(body.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace spedra::pb
