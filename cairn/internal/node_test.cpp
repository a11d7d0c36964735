// Node split and rebalance thresholds, observed through bucket statistics.
#include <gtest/gtest.h>

#include "cairn/internal/db_impl.h"
#include "cairn/testutil_test.h"

namespace spedra::cairn {
namespace {

using testing::MustOpen;
using testing::TempDir;

// Leaf pages of bucket "b" after sequential inserts with the given fill.
int64_t LeafPagesWithFill(double fill) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  auto db = MustOpen(dir.File("n.db"), &o);
  EXPECT_TRUE(db->Update([&](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    b->FillPercent = fill;
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(b->Put(fmt::format("key{:05d}", i), std::string(20, 'v')));
    return {};
  }));
  int64_t n = 0;
  EXPECT_TRUE(db->View([&](Tx& tx) -> Status {
    n = tx.Bucket("b")->Stats().LeafPageN;
    EXPECT_TRUE(tx.Check().empty());
    return {};
  }));
  return n;
}

TEST(Node, FillPercentIsClamped) {
  const int64_t tenth = LeafPagesWithFill(0.1);
  EXPECT_EQ(LeafPagesWithFill(0.01), tenth);
  const int64_t full = LeafPagesWithFill(1.0);
  EXPECT_EQ(LeafPagesWithFill(5.0), full);
  const int64_t half = LeafPagesWithFill(0.5);
  EXPECT_LT(full, half);
  EXPECT_LT(half, tenth);
}

TEST(Node, FourElementsAreNeverSplit) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  auto db = MustOpen(dir.File("n.db"), &o);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(b->Put(fmt::format("k{}", i), std::string(3000, 'v')));
    return {};
  }));
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.LeafPageN, 1);
    EXPECT_EQ(s.BranchPageN, 0);
    EXPECT_EQ(s.LeafOverflowN, 2);  // 16 + 4 × (16 + 2 + 3000) bytes in three pages
    return {};
  }));
  // A fifth splits: the first part keeps at least two elements, the rest at least three.
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status { return tx.Bucket("b")->Put("k4", std::string(3000, 'v')); }));
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.LeafPageN, 2);
    EXPECT_EQ(s.BranchPageN, 1);
    Cursor c = tx.Bucket("b")->Cursor();
    int n = 0;
    for (Pair p = c.First(); p.key; p = c.Next()) ++n;
    EXPECT_EQ(n, 5);
    return {};
  }));
}

TEST(Node, EmptiedTreesCollapseBackToAnEmptyRootLeaf) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  auto db = MustOpen(dir.File("n.db"), &o);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
    Bucket* b = *tx.CreateBucket("b");
    for (int i = 0; i < 3000; ++i) EXPECT_TRUE(b->Put(fmt::format("key{:05d}", i), std::string(40, 'v')));
    return {};
  }));
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    EXPECT_GE(tx.Bucket("b")->Stats().Depth, 2);
    return {};
  }));
  // Delete in a few transactions, from both ends.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      for (int i = round; i < 3000; i += 3) EXPECT_TRUE(b->Delete(fmt::format("key{:05d}", i)));
      return {};
    }));
    ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
      for (const auto& e : tx.Check()) ADD_FAILURE() << e.Message();
      return {};
    }));
  }
  ASSERT_TRUE(db->View([&](Tx& tx) -> Status {
    Bucket* b = tx.Bucket("b");
    BucketStats s = b->Stats();
    EXPECT_EQ(s.KeyN, 0);
    EXPECT_EQ(s.Depth, 1);
    EXPECT_EQ(s.BranchPageN, 0);
    EXPECT_FALSE(b->Cursor().First().key);
    return {};
  }));
}

}  // namespace
}  // namespace spedra::cairn
