#include "pkg/mcache/key_versions.h"

#include <gtest/gtest.h>

#include <string>

namespace spedra::mcache {
namespace {

// A kept hash is found only at the version it was kept at; a full shard
// lets an entry go, never holding more than its share.
TEST(RecentBlobHashes, FoundAtTheirVersionOnly) {
  RecentBlobHashes kept;
  struct Case {
    std::string key;
    uint64_t keptAt, lookedAt;
    std::optional<uint64_t> found;
  };
  const Case cases[] = {
      {"same", 3, 3, 77},
      {"newer", 3, 4, std::nullopt},
      {"older", 3, 2, std::nullopt},
      {"none", 0, 0, 77},
  };
  for (const Case& c : cases) {
    kept.Keep(c.key, c.keptAt, 77);
    EXPECT_EQ(kept.Find(c.key, c.lookedAt), c.found) << c.key;
  }
  EXPECT_EQ(kept.Find("never kept", 0), std::nullopt);
  kept.Keep("same", 5, 88);
  EXPECT_EQ(kept.Find("same", 5), 88u);
  EXPECT_EQ(kept.Find("same", 3), std::nullopt);

  RecentBlobHashes full;
  const size_t n = RecentBlobHashes::kShards * RecentBlobHashes::kPerShard * 2;
  for (size_t i = 0; i < n; ++i) full.Keep("k" + std::to_string(i), 1, i);
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) found += full.Find("k" + std::to_string(i), 1).has_value() ? 1 : 0;
  EXPECT_LE(found, RecentBlobHashes::kShards * RecentBlobHashes::kPerShard);
  EXPECT_GT(found, 0u);
  EXPECT_EQ(full.Find("k" + std::to_string(n - 1), 1), n - 1);
}

}  // namespace
}  // namespace spedra::mcache
