// Node split and rebalance thresholds, observed through bucket statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "cairn/internal/db_impl.h"
#include "cairn/testutil_test.h"
#ifdef CAIRN_HAVE_CHECKER
#include "tests/cairncheck/checker.h"
#endif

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

#ifdef CAIRN_HAVE_CHECKER

// The layout a commit gives the leaves it cuts from one node: each but the
// last holds at most the fill threshold (or its first two elements alone)
// and would pass it with the next leaf's first element, unless that next
// leaf is the last and holds the three elements a cut always leaves; the
// last is below a page or holds at most four elements.
void ExpectFilledRun(const std::vector<cairncheck::LeafLayout>& run, size_t page_size, double fill) {
  const size_t threshold = static_cast<size_t>(static_cast<double>(page_size) * std::clamp(fill, 0.1, 1.0));
  ASSERT_FALSE(run.empty());
  for (size_t i = 0; i + 1 < run.size(); ++i) {
    const auto& leaf = run[i];
    const auto& next = run[i + 1];
    if (leaf.element_sizes.size() > 2) {
      EXPECT_LE(leaf.Used(), threshold) << "leaf " << i << " page " << leaf.page;
    }
    const bool last_three = i + 2 == run.size() && next.element_sizes.size() == 3;
    if (!last_three) {
      EXPECT_GT(leaf.Used() + next.element_sizes.front(), threshold) << "leaf " << i << " page " << leaf.page;
    }
  }
  const auto& last = run.back();
  EXPECT_TRUE(last.Used() < page_size || last.element_sizes.size() <= 4) << "last leaf page " << last.page;
}

// Many keys into one leaf inside one write transaction: a new bucket, keys
// that sort after every stored key (a new namespace), keys in reverse, keys
// deleted again in the same transaction. The file comes out sound, with
// every key, and laid out as a commit cuts one node.
TEST(Node, ManyInsertsIntoOneLeafInOneTransaction) {
  struct Case {
    const char* name;
    // Keys committed before, all below the new ones.
    int stored;
    // The i-th new key's number.
    uint64_t (*key)(uint64_t i, std::mt19937_64& rng);
    // Every this-th new key is deleted again in the same transaction (0: none).
    int delete_every;
    double fill;
  };
  const Case cases[] = {
      {"random keys into a new bucket", 0, [](uint64_t, std::mt19937_64& rng) { return rng() % 100000000; }, 0, 0.5},
      {"ascending keys into a new bucket", 0, [](uint64_t i, std::mt19937_64&) { return i; }, 0, 0.5},
      {"descending keys into a new bucket", 0, [](uint64_t i, std::mt19937_64&) { return 100000000 - i; }, 0, 0.5},
      {"random keys after all stored ones", 3000, [](uint64_t, std::mt19937_64& rng) { return rng() % 100000000; }, 0,
       0.5},
      {"random keys, some deleted again", 0, [](uint64_t, std::mt19937_64& rng) { return rng() % 100000000; }, 3, 0.5},
      {"random keys at a fuller fill", 0, [](uint64_t, std::mt19937_64& rng) { return rng() % 100000000; }, 0, 0.9},
  };
  constexpr size_t kPage = 4096;
  constexpr int kNew = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options o;
    o.PageSize = kPage;
    const std::string path = dir.File("n.db");
    auto db = MustOpen(path, &o);
    std::mt19937_64 rng(11);
    std::map<std::string, std::string> want;
    auto value = [&] { return std::string(rng() % 120, static_cast<char>('a' + rng() % 26)); };
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      Bucket* b = *tx.CreateBucket("b");
      for (int i = 0; i < c.stored; ++i) {
        const std::string k = fmt::format("a{:09d}", i);
        want[k] = value();
        EXPECT_TRUE(b->Put(k, want[k]));
      }
      return {};
    }));
    // Where the run of leaves the big transaction cuts begins: the last
    // stored leaf takes the new keys.
    std::string run_start;
    if (c.stored > 0) {
      auto before = cairncheck::InspectFile(path);
      ASSERT_TRUE(before.problems.empty());
      run_start = before.leaves[before.root.buckets["b"].root].back().first_key;
    }
    std::vector<std::string> values;  // the caller's buffers live until the commit
    values.reserve(kNew);
    ASSERT_TRUE(db->Update([&](Tx& tx) -> Status {
      Bucket* b = tx.Bucket("b");
      b->FillPercent = c.fill;
      std::vector<std::string> added;
      for (uint64_t i = 0; i < kNew; ++i) {
        const std::string k = fmt::format("b{:09d}", c.key(i, rng));
        values.push_back(value());
        EXPECT_TRUE(b->Put(k, values.back()));
        want[k] = values.back();
        added.push_back(k);
        if (c.delete_every > 0 && i % static_cast<uint64_t>(c.delete_every) == 0) {
          const std::string& gone = added[rng() % added.size()];
          EXPECT_TRUE(b->Delete(gone));
          want.erase(gone);
        }
      }
      return {};
    }));
    auto r = cairncheck::InspectFile(path);
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    ASSERT_EQ(r.root.buckets.count("b"), 1u);
    EXPECT_TRUE(r.root.buckets["b"].values == want);
    std::vector<cairncheck::LeafLayout> run;
    for (const auto& leaf : r.leaves[r.root.buckets["b"].root]) {
      if (leaf.first_key >= run_start) run.push_back(leaf);
    }
    ExpectFilledRun(run, kPage, c.fill);
    if (HasFailure()) return;
  }
}

#endif  // CAIRN_HAVE_CHECKER

}  // namespace
}  // namespace spedra::cairn
