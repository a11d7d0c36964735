// The bytes of a get on the wire: whichever way the service sends an
// item's pieces (encoded with the piece, or written around the piece as
// it goes from the item's file to the socket), they are the frames the
// message encoder writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/pbservice/harness_test_util.h"
#include "pkg/mcache/file.h"
#include "pkg/pb/piece_codec.h"
#include "pkg/pb/wire.h"

namespace spedra::pbservice {
namespace {

// The frames of the answer to a get of `value` on stream `id`, from the
// message encoder: a GetResponse with the first piece, then a Chunk per
// further piece of at most 64 KiB.
std::string EncodedAnswer(uint32_t id, const std::string& ns, const std::string& key, const std::string& value,
                          uint64_t blobHash) {
  std::string out;
  const uint64_t size = value.size();
  uint64_t offset = 0;
  do {
    const std::string piece = value.substr(offset, pb::kMaxPieceSize);
    const uint64_t end = offset + piece.size();
    const bool continues = pb::PieceContinues(end, size);
    merrors::Result<Rpc::Segment> seg = merrors::Fail(merrors::Error("unset"));
    if (offset == 0) {
      CacheServer::GetResponse r;
      r.set_code(CacheServer::GetResponse::OK);
      r.set_nspace(ns);
      r.set_key(key);
      r.set_size(size);
      r.set_value(piece);
      r.set_checksum(pb::CRC32(piece));
      r.set_blobhash(blobHash);
      seg = pb::MakeSegment(id, r, continues);
    } else {
      seg = pb::MakeSegment(id, pb::MakeChunk(offset, piece, size, blobHash), continues);
    }
    EXPECT_TRUE(seg);
    if (!seg) return out;
    auto frame = pb::EncodeFrame(*seg);
    EXPECT_TRUE(frame);
    if (!frame) return out;
    out += *frame;
    offset = end;
  } while (offset < value.size());
  return out;
}

// Stores `value` under ns/`key` as a put would, with a creation time
// later than any version before it.
void Store(mcache::Cache& store, const std::string& key, const std::string& value) {
  const uint64_t blobHash = pb::BlobHash(value);
  auto w = store.Create("ns", key, mtime::Now(), mtime::Time(), 0, 0, static_cast<int64_t>(value.size()), nullptr,
                        nullptr, blobHash);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Write(std::span<const char>(value.data(), value.size())));
  ASSERT_TRUE((*w)->CloseWithBlobHash(blobHash));
}

// Gets ns/`key` on stream `id` and expects exactly the encoder's frames of
// `value`.
void ExpectAnswer(mnet::Conn& conn, uint32_t id, const std::string& key, const std::string& value) {
  CacheServer::GetRequest req;
  req.set_nspace("ns");
  req.set_key(key);
  testing::Send(conn, id, req);
  const std::string want = EncodedAnswer(id, "ns", key, value, pb::BlobHash(value));
  std::string got(want.size(), '\0');
  ASSERT_TRUE(conn.ReadFull(std::span<char>(got.data(), got.size())));
  EXPECT_TRUE(got == want) << "the answer's bytes differ from the encoder's";
}

std::string RandomValue(std::mt19937& rng, size_t size) {
  std::string value(size, '\0');
  for (auto& c : value) c = static_cast<char>(rng());
  return value;
}

// Items on both sides of every piece boundary: one piece (answered by the
// connection's own thread), two and more (sent from the item's file: the
// first get reads the file for the pieces' checksums, the second sends it
// with the checksums that read kept).
TEST(GetFrames, SameBytesAsTheEncoderThroughTheSocket) {
  testing::Harness h;
  h.Start();
  const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 131071, 131072, 131073, 3 * 65536 + 5, 5 * 65536};
  std::mt19937 rng(3);
  uint32_t id = 100;
  auto conn = h.Connect();
  ASSERT_TRUE(conn);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string value = RandomValue(rng, size);
    const std::string key = "k" + std::to_string(size);
    ASSERT_NO_FATAL_FAILURE(Store(*h.store, key, value));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const double storeOut = h.instrm->Counter("cache", "bytes_out")->Read();
      const double serviceOut = h.instrm->Counter("protobuf", "cache_bytes_out")->Read();
      ASSERT_NO_FATAL_FAILURE(ExpectAnswer(*conn, ++id, key, value));
      // Every byte sent counts as read, in the store's and the service's
      // figures, also when it went out without a read.
      EXPECT_EQ(h.instrm->Counter("cache", "bytes_out")->Read() - storeOut, static_cast<double>(size));
      EXPECT_EQ(h.instrm->Counter("protobuf", "cache_bytes_out")->Read() - serviceOut, static_cast<double>(size));
    }
  }
}

// A new version of an item is a new file: the checksums kept for the old
// one never go out with its bytes, also when the size is the same.
TEST(GetFrames, AReplacedItemGoesOutWithItsOwnChecksums) {
  testing::Harness h;
  h.Start();
  std::mt19937 rng(5);
  uint32_t id = 10;
  auto conn = h.Connect();
  ASSERT_TRUE(conn);
  for (size_t size : {size_t{3 * 65536}, size_t{3 * 65536 + 7}}) {
    SCOPED_TRACE(size);
    const std::string key = "r" + std::to_string(size);
    for (int version = 0; version < 3; ++version) {
      SCOPED_TRACE(version);
      const std::string value = RandomValue(rng, size);
      ASSERT_NO_FATAL_FAILURE(Store(*h.store, key, value));
      ASSERT_NO_FATAL_FAILURE(ExpectAnswer(*conn, ++id, key, value));
      ASSERT_NO_FATAL_FAILURE(ExpectAnswer(*conn, ++id, key, value));
    }
  }
}

}  // namespace
}  // namespace spedra::pbservice
