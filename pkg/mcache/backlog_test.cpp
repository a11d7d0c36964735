// Batches of a bounded size, the bounded backlog of answered puts not yet
// committed, and a stop after a burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mcache {
namespace {

using namespace std::chrono_literals;

std::string Key(int i) { return fmt::format("k{:05d}", i); }

bool Committed(Cache& c, const std::string& key) {
  auto r = Peer::CairnEntry(c, "ns", key);
  return r && r->has_value();
}

class BacklogTest : public StoreFixture {
 protected:
  Config Limited(int64_t batch, int64_t uncommitted, std::chrono::milliseconds age = 1h,
                 std::chrono::milliseconds wait = 1h) {
    Config cfg = BaseConfig();
    cfg.Limits.MaxBatchEntries = batch;
    cfg.Limits.MaxUncommitted = uncommitted;
    cfg.Limits.MaxUncommittedAge = age;
    cfg.Limits.BacklogWait = wait;
    return cfg;
  }
  // Records the number of files of every batch's sync, after `delay`.
  void RecordBatches(Cache& c, std::chrono::milliseconds delay = 0ms) {
    auto& sync = Peer::SyncCommitted(c);
    sync = [this, delay, inner = sync](const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
      if (delay > 0ms) std::this_thread::sleep_for(delay);
      {
        std::lock_guard lock(mu_);
        batches_.push_back(files.size());
      }
      return inner(files, dirs);
    };
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  std::mutex mu_;
  std::vector<size_t> batches_;
  // Holds the syncs of a test's batches back while it is locked.
  std::mutex gate_;
};

TEST_F(BacklogTest, ALargeBacklogIsCommittedInBoundedBatchesOldestFirst) {
  auto c = OpenStore(Limited(10, 1000));
  RecordBatches(*c);
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), "v" + std::to_string(i)));
  ASSERT_TRUE(Peer::CommitPending(*c));
  // The ten answered first, and only they.
  for (int i = 0; i < 35; ++i) EXPECT_EQ(Committed(*c, Key(i)), i < 10) << i;
  EXPECT_EQ(Peer::Uncommitted(*c), 25);
  while (Peer::PendingCount(*c) > 0) ASSERT_TRUE(Peer::CommitPending(*c));
  EXPECT_EQ(Batches(), (std::vector<size_t>{10, 10, 10, 5}));
  EXPECT_EQ(Peer::Uncommitted(*c), 0);
  EXPECT_EQ(ExpectStoreInvariants(*c), 35);
  // Each batch had its own intent: none is left behind.
  EXPECT_EQ(ReadFile(dir_ + "/cachedb.intent").value_or(""), "");
}

// An item read meanwhile gets an access time queued behind the writes; it
// waits its turn and does not count as an answered put.
TEST_F(BacklogTest, AccessTimesTakeTheirTurnWithoutCounting) {
  auto c = OpenStore(Limited(3, 1000));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), "v"));
  ASSERT_TRUE(Peer::CommitPending(*c));
  ASSERT_TRUE(GetItem(*c, "ns", Key(0)));
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), "v"));
  // The read's access time waits beside the pending map until a batch
  // takes it in, behind the writes queued before: it takes no write's
  // place.
  EXPECT_EQ(Peer::PendingCount(*c), 3);
  EXPECT_EQ(Peer::Uncommitted(*c), 3);
  ASSERT_TRUE(Peer::CommitPending(*c));
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(Committed(*c, Key(i))) << i;
  EXPECT_EQ(Peer::Uncommitted(*c), 0);
  EXPECT_EQ(Peer::PendingCount(*c), 1);
  ASSERT_TRUE(Peer::CommitPending(*c));
  EXPECT_EQ(Peer::PendingCount(*c), 0);
}

// Without a worker (a stop, a tool) a put that finds the backlog full
// commits the oldest batch itself before it is answered: by count, and by
// the age of the oldest answered put.
TEST_F(BacklogTest, APutOverTheBoundCommitsBeforeItIsAnswered) {
  struct Case {
    const char* name;
    int64_t uncommitted;
    std::chrono::milliseconds age;
    int puts;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"by count", 5, 1h, 23, 0ms},
      {"by age", 1000, 150ms, 4, 200ms},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config cfg = Limited(4, k.uncommitted, k.age);
    cfg.Dir = dir_ + "/" + k.name;
    auto c = OpenStore(cfg);
    for (int i = 0; i < k.puts; ++i) {
      ASSERT_TRUE(PutItem(*c, "ns", Key(i), "v"));
      EXPECT_LE(Peer::Uncommitted(*c), k.uncommitted) << i;
      std::this_thread::sleep_for(k.pause);
    }
    // Older puts were committed by the later ones; the backlog is within
    // its bounds.
    EXPECT_TRUE(Committed(*c, Key(0)));
    EXPECT_LT(Peer::Uncommitted(*c), k.puts);
    ASSERT_TRUE(c->Cleanup());
    cache_.reset();
    cfg.Limits = StoreLimits();
    auto reopened = OpenStore(cfg);
    EXPECT_EQ(ExpectStoreInvariants(*reopened), k.puts);
    ASSERT_TRUE(reopened->Cleanup());
    cache_.reset();
  }
}

// While the worker's commits cannot keep up, a put over the bound waits
// for them; it is answered once they made room.
TEST_F(BacklogTest, APutWaitsForTheWorkerWhileTheBacklogIsFull) {
  auto c = OpenStore(Limited(2, 4));
  // The fixture's mutex: the store's last batch at tear-down passes it too.
  std::unique_lock<std::mutex> hold(gate_);
  auto& sync = Peer::SyncCommitted(*c);
  sync = [this, inner = sync](const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
    std::lock_guard wait(gate_);
    return inner(files, dirs);
  };
  WorkerThread worker(c);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), "v"));
  std::atomic<bool> answered{false};
  std::thread late([&] {
    EXPECT_TRUE(PutItem(*c, "ns", Key(4), "v"));
    answered = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(answered.load());
  EXPECT_LE(Peer::Uncommitted(*c), 4);
  hold.unlock();
  late.join();
  EXPECT_TRUE(answered.load());
  worker.Stop();
}

// Commits that keep failing hold a put over the bound only so long: it is
// refused, and nothing of it is stored.
TEST_F(BacklogTest, APutIsRefusedWhenTheCommitsStopMoving) {
  auto c = OpenStore(Limited(2, 2, 1h, 300ms));
  Peer::SyncCommitted(*c) = [](const std::vector<std::string>& files, const std::vector<std::string>&) {
    return merrors::Fail(merrors::Error::Os("fsync", files.empty() ? "" : files.front(), EIO));
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), "v"));
  auto refused = PutItem(*c, "ns", Key(2), "v");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("commits have been behind"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(CountLogLines("put refused"), 1);
  EXPECT_FALSE(GetItem(*c, "ns", Key(2)));
  // The two answered ones are still waiting, not lost.
  EXPECT_EQ(Peer::Uncommitted(*c), 2);
}

TEST_F(BacklogTest, TheWorkerCommitsABacklogByItsAge) {
  // Far fewer puts than MaxPending: only the age asks for the commit.
  auto c = OpenStore(Limited(100, 1000, 400ms));
  WorkerThread worker(c);
  ASSERT_TRUE(PutItem(*c, "ns", Key(0), "v"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Committed(*c, Key(0)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Committed(*c, Key(0)));
  worker.Stop();
}

// A burst far larger than the backlog bound, then a stop: the stop has at
// most the bound to commit, in batches of the batch bound, and loses
// nothing.
TEST_F(BacklogTest, AStopAfterABurstCommitsTheBoundedBacklogInBoundedBatches) {
  constexpr int64_t kBatch = 20;
  constexpr int64_t kUncommitted = 100;
  constexpr int kPuts = 1200;
  auto c = OpenStore(Limited(kBatch, kUncommitted));
  RecordBatches(*c, 2ms);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kPuts; i = next++) EXPECT_TRUE(PutItem(*c, "ns", Key(i), "v" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  const size_t before_stop = Batches().size();
  EXPECT_LE(Peer::Uncommitted(*c), kUncommitted);
  ASSERT_TRUE(c->Cleanup());
  const auto batches = Batches();
  for (size_t n : batches) EXPECT_LE(n, static_cast<size_t>(kBatch));
  EXPECT_LE(batches.size() - before_stop, static_cast<size_t>(kUncommitted / kBatch));
  cache_.reset();
  auto reopened = OpenStore(BaseConfig());
  EXPECT_EQ(ExpectStoreInvariants(*reopened), kPuts);
  EXPECT_EQ(GetItem(*reopened, "ns", Key(kPuts - 1)).value_or(""), "v" + std::to_string(kPuts - 1));
}

// A batch keeps where its time went: a slow sync of its files shows as
// the engine's wait at its commit point, and its counts are what it made
// the disk do (every moved file, each of their directories once).
TEST_F(BacklogTest, ABatchKeepsItsBreakdownAndSyncsEachDirectoryOnce) {
  constexpr int kPuts = 40;
  constexpr auto kStall = 200ms;
  auto c = OpenStore(Limited(kPuts, 1000));
  std::vector<std::string> dirs_seen;
  auto& sync = Peer::SyncCommitted(*c);
  sync = [&, inner = sync](const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
    dirs_seen = dirs;
    std::this_thread::sleep_for(kStall);
    return inner(files, dirs);
  };
  Peer::ResetBatchStats(*c);
  for (int i = 0; i < kPuts; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), "v"));
  ASSERT_TRUE(Peer::CommitPending(*c));
  const BatchStats stats = Peer::BatchStatsOf(*c);
  ASSERT_EQ(stats.recent.size(), 1u);
  const BatchStats::Batch& b = stats.recent.front();
  EXPECT_EQ(b.entries, kPuts);
  const BatchTimes& t = b.times;
  EXPECT_EQ(t.filesSynced, kPuts);
  std::set<std::string> distinct(dirs_seen.begin(), dirs_seen.end());
  EXPECT_EQ(distinct.size(), dirs_seen.size());
  EXPECT_EQ(t.dirsSynced, static_cast<int64_t>(dirs_seen.size()));
  for (int i = 0; i < kPuts; ++i) {
    EXPECT_TRUE(distinct.count(mfilepath::Dir(Peer::PathsOf(*c).committedPath("ns", Key(i))))) << i;
  }
  const int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(kStall).count();
  EXPECT_GE(t.itemSync, stall);
  EXPECT_GT(t.itemSyncWait, 0);
  EXPECT_GE(t.commit, t.itemSyncWait);
  EXPECT_GE(b.took.count(), t.prepare + t.intent + t.build + t.commit);
  EXPECT_GE(t.commit, t.spill + t.grow + t.pageWrite + t.pageSync + t.itemSyncWait + t.meta);
  EXPECT_GT(t.leafPages, 0);
}

}  // namespace
}  // namespace spedra::mcache
