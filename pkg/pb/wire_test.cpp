/*
 * Pins the wire format to literal bytes and known checksums, so that a change that would break
 * existing peers fails here. Preambles, type URLs, frames and chunks are checked against fixed
 * values or by a round trip. The CRC-32 implementation is compared with the portable one over
 * random and constant data.
 */
#include "pkg/pb/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace spedra::pb {
namespace {

TEST(Preamble, ClientBytesAndAnswers) {
  PreambleBytes p = ClientPreamble();
  // The explicit length is needed: without it the string would end at the first NUL of the
  // literal.
  std::string want("ORVANE_CACHE\0\0\0\0\x01\0\0\0", 20);
  EXPECT_EQ(std::string(p.data(), p.size()), want);

  PreambleBytes ok = PreambleAnswer("OK");
  EXPECT_EQ(std::string(ok.data(), ok.size()), std::string("OK") + std::string(18, '\0'));
  // Exactly 16 bytes, the longest text that is not cut.
  PreambleBytes tls = PreambleAnswer("ERR TLS_REQUIRED");
  EXPECT_EQ(std::string(tls.data(), tls.size()), std::string("ERR TLS_REQUIRED") + std::string(4, '\0'));
}

// The cases cover bytes after the first NUL, which are ignored, a name that fills its 16 bytes
// without a NUL, and a leading NUL, which gives an empty name.
TEST(Preamble, ParseStopsAtFirstNul) {
  struct Case {
    std::string bytes;
    std::string name;
    uint32_t version;
  };
  const Case cases[] = {
      {std::string("ORVANE_CACHE\0\0XY\x01\0\0\0", 20), "ORVANE_CACHE", 1},
      {std::string("ABCDEFGHIJKLMNOP\x02\0\0\0", 20), "ABCDEFGHIJKLMNOP", 2},
      {std::string("\0RVANE_CACHE\0\0\0\0\0\0\0\0", 20), "", 0},
  };
  for (const Case& c : cases) {
    std::span<const char, PreambleLen> s(c.bytes.data(), PreambleLen);
    ParsedPreamble p = ParsePreamble(s);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.version, c.version);
  }
  // The z bytes sit at 16-19, outside the answer's text field, and must not show up in the result.
  std::string answer = std::string("\0OK\0", 4) + std::string(12, '\0') + "zzzz";
  EXPECT_EQ(PreambleAnswerText(std::span<const char, PreambleLen>(answer.data(), PreambleLen)), "OK");
}

TEST(Wire, TypeURLsAreFullNames) {
  EXPECT_EQ(TypeURL<CacheServer::GetRequest>(), "type.googleapis.com/CacheServer.GetRequest");
  EXPECT_EQ(TypeURL<Rpc::Chunk>(), "type.googleapis.com/Rpc.Chunk");
  google::protobuf::Any any;
  CacheServer::GetRequest req;
  req.set_key("k");
  // PackAny builds its URL from the message's runtime descriptor and UnpackExact from the template
  // type, so the round trip also shows that both spell it alike.
  ASSERT_TRUE(PackAny(req, &any));
  CacheServer::GetRequest back;
  EXPECT_TRUE(UnpackExact(any, &back));
  EXPECT_EQ(back.key(), "k");
  // Only the exact URL is accepted.
  any.set_type_url("example.com/CacheServer.GetRequest");
  EXPECT_FALSE(UnpackExact(any, &back));
}

TEST(Wire, FrameLayoutAndChunks) {
  Rpc::Segment s;
  auto frame = EncodeFrame(s);
  ASSERT_TRUE(frame);
  // A segment with no fields set encodes to zero bytes, leaving just a length field of 0.
  EXPECT_EQ(*frame, std::string(4, '\0'));
  EXPECT_EQ(CRC32(""), 0u);
  // The published check value of CRC-32 (IEEE) for these nine digits.
  EXPECT_EQ(CRC32("123456789"), 0xCBF43926u);
  EXPECT_EQ(BlobHash(""), 0xEF46DB3751D8E999ull);

  // Two pieces of a 4-byte value: the first ends at 2 and must stay without the hash 77, the
  // second ends at 4 and must carry it.
  Rpc::Chunk mid = MakeChunk(0, "ab", 4, 77);
  EXPECT_EQ(mid.blobhash(), 0u);
  Rpc::Chunk last = MakeChunk(2, "cd", 4, 77);
  EXPECT_EQ(last.blobhash(), 77u);
  EXPECT_EQ(last.checksum(), CRC32("cd"));

  BlobHasher h;
  h.Update("ab");
  h.Update("cd");
  // Hashing in parts must give the one-shot result, since the split points are not part of the
  // hash.
  EXPECT_EQ(h.Digest(), BlobHash("abcd"));
}

// The folded CRC must equal zlib's for every length around its block sizes
// (64-byte blocks, 16-byte steps, the byte tail), at every alignment, and
// when continued from an earlier CRC.
TEST(Wire, CRC32MatchesZlibAtEveryLength) {
  // The fixed seed makes a failing length reproducible.
  std::mt19937 rng(7);
  std::string data(70000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t len = 0; len <= 300; ++len) {
    for (size_t align = 0; align < 4; ++align) {
      std::string_view v(data.data() + align, len);
      ASSERT_EQ(CRC32(v), CRC32Portable(0, v)) << "len " << len << " align " << align;
    }
  }
  for (size_t len : {1000u, 4096u, 65535u, 65536u, 65537u, 69999u}) {
    // Starting at offset 1 keeps the data off the buffer's own alignment; the longest length,
    // 69999, then ends exactly at the buffer's 70000 bytes.
    std::string_view v(data.data() + 1, len);
    EXPECT_EQ(CRC32(v), CRC32Portable(0, v)) << "len " << len;
    // 77 is 64 + 13, so the first part ends in the middle of a 16-byte step and the second resumes
    // from an arbitrary CRC.
    EXPECT_EQ(CRC32Update(CRC32(v.substr(0, 77)), v.substr(77)), CRC32Portable(0, v)) << "len " << len;
  }
  EXPECT_EQ(CRC32(std::string(4096, '\0')), CRC32Portable(0, std::string(4096, '\0')));
  EXPECT_EQ(CRC32(std::string(4096, '\xff')), CRC32Portable(0, std::string(4096, '\xff')));
}

// The counter is shared by the whole process and other tests may have advanced it, so only the
// order is checked, not the values.
TEST(Wire, IderIsIncreasing) {
  uint32_t a = Ider();
  uint32_t b = Ider();
  EXPECT_GT(b, a);
}

}  // namespace
}  // namespace spedra::pb
