/*
 * Holds the hand-written piece codec to protobuf's own results in both directions. On the way out,
 * each frame it builds must equal, byte for byte, the one that MakeSegment and EncodeFrame give
 * for the same message. On the way in, what the view and segment decoders accept must parse in
 * protobuf to the same fields. They may refuse input that protobuf would take, so agreement is
 * tested one way only. Fixed cases cover the boundaries, and seeded random bytes cover the
 * combinations between them.
 */
#include "pkg/pb/piece_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/pb/wire.h"

namespace spedra::pb {
namespace {

std::string EncoderFrame(uint32_t id, const google::protobuf::Message& m, bool continues) {
  auto seg = MakeSegment(id, m, continues);
  EXPECT_TRUE(seg);
  auto frame = EncodeFrame(*seg);
  EXPECT_TRUE(frame);
  return *frame;
}

// The three piece-carrying messages, built by hand, byte for byte as the
// encoder writes them, including absent (zero) fields, empty pieces,
// pieces whose length crosses a varint boundary and negative times; the
// two a get sends also written around their piece (head, piece, tail).
TEST(PieceCodec, FramesEqualTheEncoders) {
  // Lengths sit on both sides of the varint steps: 127 fits in one byte and 128 needs two, 16383
  // fits in two and 16384 needs three. The zero-filled piece shows that lengths are counted and
  // not found by looking for a terminator.
  const std::vector<std::string> pieces = {"",
                                           "x",
                                           std::string(127, 'b'),
                                           std::string(128, 'c'),
                                           std::string(300, '\0'),
                                           std::string(16383, 'd'),
                                           std::string(16384, 'e'),
                                           std::string(65535, 'f'),
                                           std::string(65536, 'a')};
  // Both outputs are reused for every message and size, so an encoder has to replace what the last
  // call left. The small negative-code frame at the end is written over one that held a 65536-byte
  // piece.
  PieceFrame around;
  const std::vector<uint64_t> numbers = {0, 1, 127, 128, 65536, 0xfeedface12345678, UINT64_MAX};
  std::string frame;
  for (const auto& piece : pieces) {
    for (uint64_t n : numbers) {
      for (bool continues : {false, true}) {
        // The id keeps the low 32 bits: 0xfeedface12345678 gives 0x12345678, and UINT64_MAX gives
        // the largest id.
        const uint32_t id = static_cast<uint32_t>(n);
        SCOPED_TRACE(testing::Message() << piece.size() << " " << n << " " << continues);

        Rpc::Chunk chunk;
        chunk.set_offset(n);
        chunk.set_value(piece);
        chunk.set_checksum(CRC32(piece));
        // A third of the offset, so that swapping the two numbers shows. With n = 1 it is 0, which
        // leaves the hash absent beside a present offset.
        chunk.set_blobhash(n / 3);
        ASSERT_TRUE(EncodeChunkFrame(frame, id, ChunkView{n, piece, CRC32(piece), n / 3}, continues));
        EXPECT_EQ(frame, EncoderFrame(id, chunk, continues));
        ASSERT_TRUE(EncodeChunkFrameAround(around, id, ChunkView{n, piece, CRC32(piece), n / 3}, continues));
        // The piece is in neither head nor tail, yet the lengths written in the head must count
        // it. Since frame has just matched the encoder's, this ties the split form to protobuf as
        // well.
        EXPECT_EQ(around.head + piece + around.tail, frame);

        CacheServer::GetResponse get;
        // The remainder is 0 for both n = 0 and UINT64_MAX, so the code is absent once among zero
        // numbers and once among the largest ones.
        get.set_code(static_cast<CacheServer::GetResponse::ReturnCode>(n % 5));
        get.set_nspace(n % 2 ? "ns" : "");
        get.set_key("key");
        get.set_size(n);
        get.set_value(piece);
        get.set_checksum(CRC32(piece));
        get.set_blobhash(n);
        const GetResponseView getView{static_cast<int32_t>(n % 5), n % 2 ? "ns" : "", "key", n, piece, CRC32(piece), n};
        ASSERT_TRUE(EncodeGetResponseFrame(frame, id, getView, continues));
        EXPECT_EQ(frame, EncoderFrame(id, get, continues));
        ASSERT_TRUE(EncodeGetResponseFrameAround(around, id, getView, continues));
        EXPECT_EQ(around.head + piece + around.tail, frame);

        // 200 bytes take a two-byte length, so here a field other than the piece crosses the
        // varint boundary too.
        const std::string key(200, 'k');
        CacheServer::PutRequest put;
        put.set_nspace("n");
        put.set_key(key);
        put.set_size(n);
        put.set_value(piece);
        put.set_checksum(CRC32(piece));
        put.set_expiration(-static_cast<int64_t>(n % 1000));
        put.set_retention(static_cast<uint32_t>(n));
        put.set_creation(static_cast<int64_t>(n));
        // The sign is opposite to that of creation: UINT64_MAX becomes -1 there and 1 here, so
        // each of the two fields gets negative values for some n.
        put.set_creationns(-static_cast<int64_t>(n));
        put.set_expirationns(static_cast<int64_t>(n / 7));
        put.set_blobhash(n);
        PutRequestView putView;
        putView.nspace = "n";
        putView.key = key;
        putView.size = n;
        putView.value = piece;
        putView.checksum = CRC32(piece);
        // The times are read back from the message, so both sides start from the same converted
        // values.
        putView.expiration = put.expiration();
        putView.retention = put.retention();
        putView.creation = put.creation();
        putView.creationNS = put.creationns();
        putView.expirationNS = put.expirationns();
        putView.blobHash = n;
        ASSERT_TRUE(EncodePutRequestFrame(frame, id, putView, continues));
        EXPECT_EQ(frame, EncoderFrame(id, put, continues));
        ASSERT_TRUE(EncodePutRequestFrameAround(around, id, putView, continues));
        EXPECT_EQ(around.head + piece + around.tail, frame);
      }
    }
  }
  // A negative code (an enumeration value outside its table) takes ten
  // bytes, as protobuf writes it.
  CacheServer::GetResponse negative;
  negative.set_code(static_cast<CacheServer::GetResponse::ReturnCode>(-3));
  // Everything but the code stays at its default, which must encode as absent to match a message
  // where nothing else was set.
  GetResponseView negativeView;
  negativeView.code = -3;
  ASSERT_TRUE(EncodeGetResponseFrame(frame, 9, negativeView, false));
  EXPECT_EQ(frame, EncoderFrame(9, negative, false));
}

TEST(PieceCodec, ChunkViewReadsEncodedChunks) {
  for (uint64_t n : {0ull, 1ull, 300ull, 0xfeedface12345678ull, ~0ull}) {
    Rpc::Chunk chunk;
    chunk.set_offset(n);
    // Odd numbers carry a value longer than 65536 bytes and even ones an empty value, which is not
    // written at all.
    chunk.set_value(n % 2 ? std::string(70000, 'v') : "");
    chunk.set_checksum(static_cast<uint32_t>(n));
    chunk.set_blobhash(~n);
    const std::string bytes = chunk.SerializeAsString();
    auto view = DecodeChunkView(bytes);
    ASSERT_TRUE(view) << n;
    EXPECT_EQ(view->offset, chunk.offset());
    EXPECT_EQ(view->value, chunk.value());
    EXPECT_EQ(view->checksum, chunk.checksum());
    EXPECT_EQ(view->blobHash, chunk.blobhash());
    if (!view->value.empty()) {
      EXPECT_GE(view->value.data(), bytes.data());  // in place
    }
  }
}

// Forms outside the plain one are left to protobuf's decoder.
TEST(PieceCodec, ChunkViewLeavesOddFormsToProtobuf) {
  // The explicit lengths keep the zero byte that would otherwise end the first literal. The second
  // is split because a hex escape takes every hex digit that follows, so "abc" would join it. In
  // the checksum form the fifth varint byte, 0x10, is shifted by 28 bits and gives 2^32, one more
  // than 32 bits hold.
  const std::vector<std::string> odd = {
      std::string("\x08\x80\x00", 3),  // redundant varint byte
      std::string("\x12\x05"
                  "abc",
                  5),                                                   // value cut short
      std::string("\x28\x01", 2),                                       // unknown field 5
      std::string("\x0a\x01x", 3),                                      // offset with the bytes wire type
      std::string("\x18\x80\x80\x80\x80\x10", 6),                       // checksum above 32 bits
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11),  // 11-byte varint
      std::string("\x08", 1),                                           // tag without value
  };
  for (const auto& bytes : odd) EXPECT_FALSE(DecodeChunkView(bytes)) << testing::PrintToString(bytes);
}

// On random bytes, whatever the view accepts protobuf accepts with the same
// fields.
TEST(PieceCodec, ChunkViewAgreesWithProtobufOnRandomBytes) {
  std::mt19937 rng(11);
  // Plain random bytes would seldom form a message. These are the tags of fields 1 to 4 with small
  // lengths and varint edge bytes, so that many strings come close to valid.
  const char alphabet[] = {'\x08', '\x12', '\x18', '\x20', '\x00', '\x01', '\x7f', '\x80', '\xff', '\x03', 'a'};
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string bytes(rng() % 12, '\0');
    for (auto& c : bytes) c = alphabet[rng() % sizeof alphabet];
    auto view = DecodeChunkView(bytes);
    if (!view) continue;
    ++accepted;
    Rpc::Chunk chunk;
    ASSERT_TRUE(chunk.ParseFromString(bytes)) << testing::PrintToString(bytes);
    EXPECT_EQ(view->offset, chunk.offset());
    EXPECT_EQ(view->value, chunk.value());
    EXPECT_EQ(view->checksum, chunk.checksum());
    EXPECT_EQ(view->blobHash, chunk.blobhash());
  }
  // Refused strings are skipped, so without this floor a decoder that refuses everything would
  // pass.
  EXPECT_GT(accepted, 1000);
}

// On encoded answers and on random bytes, whatever the GetResponse view
// takes protobuf takes with the same fields.
TEST(PieceCodec, GetResponseViewAgreesWithProtobuf) {
  // A failed ASSERT here leaves only the lambda; the calling loop goes on to its next input.
  auto same = [](std::string_view bytes, const GetResponseView& v) {
    CacheServer::GetResponse r;
    ASSERT_TRUE(r.ParseFromString(std::string(bytes))) << testing::PrintToString(std::string(bytes));
    EXPECT_EQ(v.code, r.code());
    EXPECT_EQ(v.nspace, r.nspace());
    EXPECT_EQ(v.key, r.key());
    EXPECT_EQ(v.size, r.size());
    EXPECT_EQ(v.value, r.value());
    EXPECT_EQ(v.checksum, r.checksum());
    EXPECT_EQ(v.blobHash, r.blobhash());
  };
  for (uint64_t n : {0ull, 3ull, 65536ull, ~0ull}) {
    CacheServer::GetResponse r;
    r.set_code(static_cast<CacheServer::GetResponse::ReturnCode>(n % 5));
    r.set_nspace("ns");
    r.set_key(n % 2 ? "" : "key");
    r.set_size(n);
    // The lengths come out as 0, 3, 65536 and, for the largest n, 61615.
    r.set_value(std::string(n % 70000, 'v'));
    r.set_checksum(static_cast<uint32_t>(n));
    r.set_blobhash(n);
    const std::string bytes = r.SerializeAsString();
    auto v = DecodeGetResponseView(bytes);
    ASSERT_TRUE(v);
    same(bytes, *v);
  }
  // Field 2 holding the single byte 0xc3, which opens a two-byte UTF-8 sequence that never
  // continues.
  EXPECT_FALSE(DecodeGetResponseView(std::string("\x12\x01\xc3", 3)));  // not ASCII
  std::mt19937 rng(17);
  // The tags of fields 1 to 7, with 0xc3 added so that non-ASCII bytes also land inside the text
  // fields.
  const char alphabet[] = {'\x08', '\x12', '\x1a', '\x20', '\x2a', '\x30', '\x38',
                           '\x00', '\x01', '\x7f', '\x80', '\xc3', 'a'};
  int accepted = 0;
  for (int i = 0; i < 300000; ++i) {
    std::string bytes(rng() % 12, '\0');
    for (auto& ch : bytes) ch = alphabet[rng() % sizeof alphabet];
    auto v = DecodeGetResponseView(bytes);
    if (!v) continue;
    ++accepted;
    same(bytes, *v);
  }
  EXPECT_GT(accepted, 1000);
}

void ExpectSameSegment(const Rpc::Segment& got, const Rpc::Segment& want) {
  EXPECT_EQ(got.id(), want.id());
  EXPECT_EQ(got.continues(), want.continues());
  // Presence is compared by itself because protobuf's accessors read an absent payload as an empty
  // one, so the two checks below could not tell them apart.
  ASSERT_EQ(got.has_payload(), want.has_payload());
  EXPECT_EQ(got.payload().type_url(), want.payload().type_url());
  EXPECT_EQ(got.payload().value(), want.payload().value());
}

// Decoding into one reused segment gives, frame after frame, what a fresh
// protobuf decode gives, also after a frame without payload.
TEST(PieceCodec, SegmentIntoReusedMessage) {
  // The order matters: the full frame is followed by ones that lack an id, a flag, a type or a
  // value, so anything left over from an earlier decode shows up as a difference.
  std::vector<Rpc::Segment> frames;
  Rpc::Segment a;
  a.set_id(7);
  a.set_continues(true);
  a.mutable_payload()->set_type_url(TypeURL<Rpc::Chunk>());
  a.mutable_payload()->set_value(std::string(65536, 'p'));
  frames.push_back(a);
  frames.emplace_back();  // no payload
  Rpc::Segment b;
  b.set_id(UINT32_MAX);
  b.mutable_payload();  // empty payload
  frames.push_back(b);
  Rpc::Segment c;
  c.mutable_payload()->set_value("only a value");
  frames.push_back(c);
  frames.push_back(a);
  Rpc::Segment reused;
  for (const auto& f : frames) {
    const std::string bytes = f.SerializeAsString();
    ASSERT_TRUE(DecodeSegmentInto(bytes, reused));
    Rpc::Segment fresh;
    ASSERT_TRUE(fresh.ParseFromString(bytes));
    ExpectSameSegment(reused, fresh);
    EXPECT_TRUE(Reusable(reused));
  }
  Rpc::Segment unknown;
  // Field 4 with the value 5. Protobuf keeps fields it does not know inside the message, and such
  // a message must not count as reusable; the plain decoder refuses the same bytes.
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x08\x01\x20\x05", 4)));
  EXPECT_FALSE(Reusable(unknown));
  EXPECT_FALSE(DecodeSegmentInto(std::string("\x08\x01\x20\x05", 4), reused));
}

// On random bytes, whatever the plain decoder takes protobuf takes with the
// same fields.
TEST(PieceCodec, SegmentAgreesWithProtobufOnRandomBytes) {
  std::mt19937 rng(13);
  // 0x0a and 0x12 are also the tags of type_url and value inside the payload, and 0x02 and 0x04
  // serve as short lengths, so nested payloads can form by chance.
  const char alphabet[] = {'\x08', '\x12', '\x18', '\x0a', '\x00', '\x01', '\x02', '\x04', '\x7f', '\x80', '\xc3', 'a'};
  int accepted = 0;
  // Shared by all rounds, refused ones included: whatever a refused frame leaves here must not
  // show in the next accepted one.
  Rpc::Segment reused;
  for (int i = 0; i < 300000; ++i) {
    std::string bytes(rng() % 14, '\0');
    for (auto& ch : bytes) ch = alphabet[rng() % sizeof alphabet];
    if (!DecodeSegmentInto(bytes, reused)) continue;
    ++accepted;
    Rpc::Segment fresh;
    ASSERT_TRUE(fresh.ParseFromString(bytes)) << testing::PrintToString(bytes);
    ExpectSameSegment(reused, fresh);
  }
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace spedra::pb
