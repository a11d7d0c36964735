/*
 * Drives the eviction worker through a store opened by the fixture, partly by calling its methods
 * directly and partly by letting its loop run on a thread. The threshold tests feed in invented
 * disk figures and a hand-written byte total, then compare the amount and the reason that come
 * back. The pass and loop tests replace `evict` with a recorder where only the call matters, and
 * use the real deletion where the result on disk counts. Items are committed before a direct
 * eviction, because passes take their victims from the database and the beta layer. Hooks and
 * thresholds are set before a worker thread starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "herdly/signal.h"
#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"

namespace spedra::mcache {
namespace {

using std::chrono_literals::operator""ms;

// The two units differ on purpose: 3 GiB is the 3221225472 of an expected reason below, while
// decimal GB gives round percentages, 80 GB of 100 GB being 80%.
constexpr int64_t GiB = 1LL << 30;
constexpr int64_t GB = 1000LL * 1000 * 1000;

class WorkerTest : public StoreFixture {
 protected:
  // Overwrites the stored byte total with decimal text, so a case can claim any usage without
  // writing items. The total then no longer matches the items, so this suits only tests of the
  // arithmetic.
  void SetUsed(int64_t used) {
    ASSERT_TRUE(Peer::Db(*cache_).Update([&](cairn::Tx& tx) -> merrors::Status {
      return tx.Bucket(metaBucketName)->Put(metaBytesKey, std::to_string(used));
    }));
  }
  // A negative setting is off. Clearing all eight, whatever values the store was opened with,
  // leaves only the thresholds a test then sets able to trigger.
  void AllOff() {
    for (int64_t* s :
         {&Peer::ThresholdsOf(*cache_).minFreeBytes, &Peer::ThresholdsOf(*cache_).minFreePercent,
          &Peer::ThresholdsOf(*cache_).evictUntilFreeBytes, &Peer::ThresholdsOf(*cache_).evictUntilFreePercent,
          &Peer::ThresholdsOf(*cache_).maxUsedBytes, &Peer::ThresholdsOf(*cache_).maxUsedPercent,
          &Peer::ThresholdsOf(*cache_).evictUntilUsedBytes, &Peer::ThresholdsOf(*cache_).evictUntilUsedPercent}) {
      *s = -1;
    }
  }
  // Polls for about 5 s (500 rounds of 10 ms) and looks once more after the last sleep. The
  // predicate runs on the test's thread, so it must do its own locking for what the worker writes.
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
};

TEST_F(WorkerTest, ThresholdsAndTargets) {
  OpenStore();
  // The arithmetic alone: the store's other bytes are counted below.
  Peer::StoreSpaceOf(*cache_) = nullptr;
  struct Case {
    const char* name;
    uint64_t total, free;
    int64_t used;
    // minFreeBytes, minFreePercent, evictUntilFreeBytes, evictUntilFreePercent,
    // maxUsedBytes, maxUsedPercent, evictUntilUsedBytes, evictUntilUsedPercent
    std::array<int64_t, 8> settings;
    uint64_t amount;
    std::string reason;
  };
  // A crossed minimum or maximum gives the reason; the eviction targets give the amount, the
  // largest one winning. In "first trigger named" the free target asks for 30 - 10 = 20 bytes and
  // the used target for 90 - 40 = 50, so 50 is returned while the reason still names free bytes.
  // "no target" has a reason but nothing to free. In "too large skipped" a target of 500 cannot be
  // met on a disk of 100, so 50% decides: 50 - 10 = 40.
  const Case cases[] = {
      {"all off", 100 * GiB, 0, 99 * GiB, {-1, -1, -1, -1, -1, -1, -1, -1}, 0, ""},
      {"free bytes",
       100 * GiB,
       3 * GiB,
       0,
       {4 * GiB, -1, 5 * GiB, -1, -1, -1, -1, -1},
       2 * GiB,
       "free bytes low 3221225472 < 4294967296"},
      {"used percent",
       100 * GB,
       20 * GB,
       80 * GB,
       {-1, -1, -1, -1, -1, 70, -1, 50},
       30 * GB,
       "percent used high 80 > 70"},
      {"first trigger named", 100, 10, 90, {20, -1, 30, -1, 50, -1, 40, -1}, 50, "free bytes low 10 < 20"},
      {"no target", 100, 10, 0, {20, -1, -1, -1, -1, -1, -1, -1}, 0, "free bytes low 10 < 20"},
      {"too large skipped", 100, 10, 0, {20, -1, 500, 50, -1, -1, -1, -1}, 40, "free bytes low 10 < 20"},
      {"free percent", 1000, 40, 0, {-1, 10, -1, 20, -1, -1, -1, -1}, 160, "percent free low 4% < 10%"},
      {"used bytes", 1000, 500, 150, {-1, -1, -1, -1, 100, -1, 50, -1}, 100, "used bytes high 150 > 100"},
      {"nothing crossed", 1000, 500, 150, {100, 10, 200, 20, 200, 50, 100, 10}, 0, ""},
  };
  for (const auto& tc : cases) {
    const uint64_t total = tc.total, free = tc.free;
    // The figures are captured by value, since the function object stays in the store after this
    // round of the loop ends.
    cache_->diskUsage = [=](const std::string&) -> merrors::Result<DiskUsage> {
      return DiskUsage{total, free, total - free, 0};
    };
    SetUsed(tc.used);
    // The pointers stand in the order of the `settings` array. Each round writes all eight, so no
    // threshold carries over from the case before.
    int64_t* fields[] = {
        &Peer::ThresholdsOf(*cache_).minFreeBytes,        &Peer::ThresholdsOf(*cache_).minFreePercent,
        &Peer::ThresholdsOf(*cache_).evictUntilFreeBytes, &Peer::ThresholdsOf(*cache_).evictUntilFreePercent,
        &Peer::ThresholdsOf(*cache_).maxUsedBytes,        &Peer::ThresholdsOf(*cache_).maxUsedPercent,
        &Peer::ThresholdsOf(*cache_).evictUntilUsedBytes, &Peer::ThresholdsOf(*cache_).evictUntilUsedPercent};
    for (size_t i = 0; i < 8; ++i) *fields[i] = tc.settings[i];
    auto [amount, reason] = Peer::WorkerOf(*cache_).overallBytesToEvict();
    EXPECT_EQ(amount, tc.amount) << tc.name;
    EXPECT_EQ(reason, tc.reason) << tc.name;
  }
  // An unreadable disk asks for no eviction and leaves one log line; it is not taken for a full
  // disk.
  cache_->diskUsage = [](const std::string&) -> merrors::Result<DiskUsage> { return merrors::Failf("no disk"); };
  EXPECT_EQ(Peer::WorkerOf(*cache_).overallBytesToEvict().first, 0u);
  EXPECT_EQ(CountLogLines("diskUsage error"), 1);
}

// The thresholds count what the store has on the disk besides its items:
// space reserved for writers and not written is free for them, the
// database's next growth step is not, and the pending layer and the
// database files are used.
TEST_F(WorkerTest, ThresholdsCountTheStoresOtherBytes) {
  OpenStore();
  struct Case {
    const char* name;
    uint64_t free;
    int64_t used;
    StoreSpace space;
    // minFreeBytes, evictUntilFreeBytes, maxUsedBytes, evictUntilUsedBytes
    std::array<int64_t, 4> settings;
    uint64_t amount;
    std::string reason;
  };
  // Free space is counted as free + reservation - headroom. The first case has 10 + 50 = 60, above
  // 20. The second has 30 - 15 = 15, below 20, and needs 40 - 15 = 25. In "both", 10 + 30 - 25 is
  // again 15; stopping at zero after 10 - 25 and then adding 30 would miss the trigger. Used space
  // in the last case is 50 + 30 + 40 = 120, which is 70 over its target of 50.
  const Case cases[] = {
      {"unused reservation is free", 10, 0, {50, 0, 0, 0}, {20, 40, -1, -1}, 0, ""},
      {"growth headroom is not", 30, 0, {0, 0, 0, 15}, {20, 40, -1, -1}, 25, "free bytes low 15 < 20"},
      {"both", 10, 0, {30, 0, 0, 25}, {20, 40, -1, -1}, 25, "free bytes low 15 < 20"},
      {"pending and database are used", 500, 50, {0, 30, 40, 0}, {-1, -1, 100, 50}, 70, "used bytes high 120 > 100"},
  };
  for (const auto& tc : cases) {
    const uint64_t free = tc.free;
    cache_->diskUsage = [=](const std::string&) -> merrors::Result<DiskUsage> {
      return DiskUsage{1000, free, 1000 - free, 0};
    };
    const StoreSpace space = tc.space;
    Peer::StoreSpaceOf(*cache_) = [space] { return space; };
    SetUsed(tc.used);
    // The four percentage thresholds stay off in every case, so the byte figures alone decide.
    AllOff();
    Peer::ThresholdsOf(*cache_).minFreeBytes = tc.settings[0];
    Peer::ThresholdsOf(*cache_).evictUntilFreeBytes = tc.settings[1];
    Peer::ThresholdsOf(*cache_).maxUsedBytes = tc.settings[2];
    Peer::ThresholdsOf(*cache_).evictUntilUsedBytes = tc.settings[3];
    auto [amount, reason] = Peer::WorkerOf(*cache_).overallBytesToEvict();
    EXPECT_EQ(amount, tc.amount) << tc.name;
    EXPECT_EQ(reason, tc.reason) << tc.name;
  }
}

TEST_F(WorkerTest, ScheduledPassOnlyWhenATriggerIsCrossed) {
  OpenStore();
  // A disk of 100 bytes: the database's growth step would dwarf it.
  Peer::StoreSpaceOf(*cache_) = nullptr;
  std::vector<std::pair<uint64_t, bool>> calls;
  // Recording instead of deleting keeps the item in place, so the second pass starts from the same
  // contents.
  Peer::Evict(*cache_) = [&](uint64_t n, bool scheduled) { calls.emplace_back(n, scheduled); };
  AllOff();
  cache_->diskUsage = [](const std::string&) -> merrors::Result<DiskUsage> { return DiskUsage{100, 0, 100, 100}; };
  ASSERT_TRUE(PutItem(*cache_, "ns", "k", "12345"));
  // With all thresholds off, even a disk with no free byte starts no eviction. The pass still
  // commits the waiting item and updates the gauges, which then read 5 bytes and 1 file.
  Peer::WorkerOf(*cache_).scheduledPass();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Peer::BytesStored(*cache_).Read(), 5);  // committed and measured
  EXPECT_EQ(Peer::FilesStored(*cache_).Read(), 1);
  Peer::ThresholdsOf(*cache_).minFreeBytes = 10;
  Peer::ThresholdsOf(*cache_).evictUntilFreeBytes = 20;
  // Now 0 free bytes is below 10, and reaching the target of 20 takes 20 bytes.
  Peer::WorkerOf(*cache_).scheduledPass();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(uint64_t{20}, true));
}

TEST_F(WorkerTest, RunLoop) {
  Config cfg = BaseConfig();
  cfg.MaxPending = 1;
  auto c = OpenStore(cfg);
  std::mutex mu;
  std::vector<std::pair<uint64_t, bool>> calls;
  // This runs on the loop's thread while the test reads `calls`, hence the mutex here and in
  // `count`.
  Peer::Evict(*c) = [&](uint64_t n, bool scheduled) {
    std::lock_guard lock(mu);
    calls.emplace_back(n, scheduled);
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return calls.size();
  };
  // Requests queued before the loop looks are summed into one pass.
  Peer::WorkerOf(*c).RequestEviction(10);
  // Both amounts are queued before the loop's thread exists, so the sum of 30 does not depend on
  // timing.
  Peer::WorkerOf(*c).RequestEviction(20);
  auto queue = herdly::NewSignalQueue(1);
  std::thread run([&] { EXPECT_TRUE(c->Run(herdly::SignalReceiver(queue))); });
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls[0], std::make_pair(uint64_t{30}, false));
  }
  // A commit request commits at once.
  ASSERT_TRUE(PutItem(*c, "ns", "k", "v"));
  EXPECT_TRUE(WaitFor([&] { return Record(*c, "ns", "k").has_value(); }));
  // A HUP, like every signal, ends the loop.
  ASSERT_TRUE(queue->Send(herdly::NewDefaultSignal(SIGHUP)));
  // After the join no further pass can start, so the count is final: committing the item caused no
  // eviction.
  run.join();
  EXPECT_EQ(count(), 1u);

  // So does the close of the commit queue by Cleanup.
  auto queue2 = herdly::NewSignalQueue(1);
  std::thread run2([&] { EXPECT_TRUE(c->Run(herdly::SignalReceiver(queue2))); });
  // Gives the second loop time to be waiting before the queue is closed under it.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c->Cleanup());
  run2.join();
}

TEST_F(WorkerTest, TimerRunsScheduledPasses) {
  auto c = OpenStore();
  Peer::MonitorInterval(*c) = mtime::Millisecond * 20;
  // The disk alone: the store's other bytes are beside the point here.
  Peer::StoreSpaceOf(*c) = nullptr;
  c->diskUsage = [](const std::string&) -> merrors::Result<DiskUsage> { return DiskUsage{100, 5, 95, 95}; };
  Peer::ThresholdsOf(*c).minFreeBytes = 10;
  Peer::ThresholdsOf(*c).evictUntilFreeBytes = 30;
  std::atomic<int> scheduled{0};
  Peer::Evict(*c) = [&](uint64_t n, bool s) {
    // With 5 bytes free and a target of 30, each scheduled pass must ask for 25. Waiting for two
    // such calls shows that the timer is set again after it has fired.
    if (s && n == 25) ++scheduled;
  };
  // Declared after `scheduled` and so destroyed before it, because the replaced `evict` writes to
  // that counter from the worker's thread.
  WorkerThread worker(c);
  EXPECT_TRUE(WaitFor([&] { return scheduled.load() >= 2; }));
}

TEST_F(WorkerTest, PassDeletesExpiredItemsThenEvictsInOrder) {
  auto c = OpenStore();
  const auto past = mtime::Now().Add(-mtime::Hour);
  const auto future = mtime::Now().Add(mtime::Hour);
  // The expired items get the highest retention used here, 9, so eviction order alone would take
  // them last. A default `Time` means that the item does not expire, and "expired2" is already due
  // when the pass runs.
  auto put = [&](const char* key, mtime::Time expiration, uint8_t retention) {
    PutOptions o;
    o.expiration = expiration;
    o.retention = retention;
    ASSERT_TRUE(PutItem(*c, "ns", key, std::string(100, 'x'), o));
  };
  put("expired1", past, 9);
  put("expired2", mtime::Now(), 9);
  put("later", future, 5);
  put("never", mtime::Time(), 5);
  put("victim", mtime::Time(), 0);
  Peer::CommitPending(*c);
  // Asking for 1 byte still costs "victim": the 200 bytes of the two expired items do not count
  // towards the request. Its retention of 0 puts it first, and its 100 bytes end the pass before
  // the items of retention 5.
  Peer::WorkerOf(*c).standardEvict(1, true);
  for (const char* gone : {"expired1", "expired2", "victim"}) EXPECT_FALSE(Record(*c, "ns", gone)) << gone;
  for (const char* kept : {"later", "never"}) EXPECT_TRUE(Record(*c, "ns", kept)) << kept;
  EXPECT_EQ(Peer::FilesEvicted(*c).Read(), 1);  // expiry does not count
  EXPECT_EQ(Peer::BytesEvicted(*c).Read(), 100);
  EXPECT_EQ(Peer::FilesEvictedUnscheduled(*c).Read(), 0);
  EXPECT_EQ(ExpectStoreInvariants(*c), 2);

  // Only 200 bytes are left for a request of 1000, so both items go and the shortfall is logged.
  // The `false` books them under the unscheduled counters.
  Peer::WorkerOf(*c).standardEvict(1000, false);
  EXPECT_EQ(CountLogLines("not enough found to evict!"), 1);
  EXPECT_EQ(Peer::FilesEvictedUnscheduled(*c).Read(), 2);
  EXPECT_EQ(ExpectStoreInvariants(*c), 0);
}

TEST_F(WorkerTest, EvictionOrderIsRetentionRankAccess) {
  auto c = OpenStore();
  struct Item {
    const char* key;
    uint8_t retention, rank;
    int64_t access;
  };
  // Each later field only breaks ties in the one before. "a" has the oldest access but goes last
  // for its retention, "b" follows on rank, and "d" precedes "c" because 300 is older than 400.
  const Item items[] = {{"a", 1, 0, 100}, {"b", 0, 1, 200}, {"c", 0, 0, 400}, {"d", 0, 0, 300}};
  for (const auto& it : items) {
    PutOptions o;
    o.retention = it.retention;
    o.rank = it.rank;
    ASSERT_TRUE(PutItem(*c, "ns", it.key, "0123456789", o));
  }
  Peer::CommitPending(*c);
  ASSERT_TRUE(Peer::Db(*c).Update([&](cairn::Tx& tx) -> merrors::Status {
    for (const auto& it : items) {
      // Sets fixed access times in the database, since the puts above happen too close together to
      // give a meaningful order. An error returned here makes the assertion around the update
      // fail.
      if (auto st = Peer::TrackingOf(*c).cairnAccessTx(tx, "ns", it.key, mtime::Unix(it.access, 0)); !st) return st;
    }
    return {};
  }));
  auto order = Peer::WorkerOf(*c).cairnEvictions();
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<std::string>{"ns", "d", "ns", "c", "ns", "b", "ns", "a"}));
  // One item of 10 bytes is short of 15, so a second goes too; whole items are deleted and the
  // result can exceed the request.
  EXPECT_EQ(Peer::WorkerOf(*c).cairnEvict(15), std::make_pair(uint64_t{20}, uint64_t{2}));
  EXPECT_FALSE(Record(*c, "ns", "d"));
  EXPECT_FALSE(Record(*c, "ns", "c"));
  EXPECT_TRUE(Record(*c, "ns", "b"));
  EXPECT_EQ(ExpectStoreInvariants(*c), 2);
}

class BetaWalkTest : public WorkerTest {
 protected:
  // Sets the times of the path itself, even when it is a symbolic link, so that a link can be aged
  // without touching its target.
  static void SetTimes(const std::string& path, int64_t atime, int64_t mtime) {
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // Gives the 32-digit lower-case hex name that the walk accepts as an item; 99 becomes zeros
  // ending in 63.
  static std::string Hex32(int i) { return fmt::format("{:032x}", i); }
};

TEST_F(BetaWalkTest, OldestOrganisationThenOldestProjectFirst) {
  auto c = OpenStore();
  const std::string beta = dir_ + "/cache";
  const int64_t now = mtime::Now().Unix();
  // Organisation and project directories with explicit times (seconds
  // before now): access time decides, then modification time.
  struct Dir {
    std::string org;
    std::string project;
    int64_t org_atime, org_mtime, project_atime;
  };
  const std::vector<Dir> dirs = {
      {"o1", "p1", 3000, 9000, 500},
      {"o2", "p1", 7000, 9000, 500},
      {"o3", "p1", 7000, 9500, 100},
      {"o3", "p2", 7000, 9500, 900},
  };
  int n = 0;
  for (const auto& d : dirs) {
    // The running number makes each name unique and tells the directories apart later: 0 is in o1,
    // 1 in o2, 2 in o3/p1 and 3 in o3/p2.
    WriteFile(fmt::format("{}/{}/{}/ab/{}", beta, d.org, d.project, Hex32(n++)), std::string(10, 'x'));
    WriteFile(fmt::format("{}/{}/{}/ab/not-an-item", beta, d.org, d.project), "keep");
  }
  // Links out of the layer are never followed: an old organisation that
  // is a link, a split directory that is a link, an item name that is one.
  const std::string outside = dir_ + "/outside";
  WriteFile(fmt::format("{}/p1/ab/{}", outside, Hex32(99)), "precious");
  WriteFile(fmt::format("{}/ab/{}", outside, Hex32(98)), "precious");
  ASSERT_EQ(::symlink(outside.c_str(), (beta + "/olink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/ab").c_str(), (beta + "/o1/p1/cd").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/ab/" + Hex32(98)).c_str(), (beta + "/o2/p1/ab/" + Hex32(97)).c_str()), 0);
  // Times are set only after all files and links exist, because adding an entry to a directory
  // changes its modification time.
  for (const auto& d : dirs) {
    SetTimes(fmt::format("{}/{}/{}", beta, d.org, d.project), now - d.project_atime, now - 9999);
  }
  for (const auto& d : dirs) SetTimes(beta + "/" + d.org, now - d.org_atime, now - d.org_mtime);
  // Older than any real organisation, so a walk that accepted the link would go there first.
  SetTimes(beta + "/olink", now - 99999, now - 99999);

  std::vector<std::string> removed;
  auto real_remove = Peer::OpsOf(*c).osRemove;
  // Notes each path relative to the layer and then really removes it, so the second pass sees what
  // the first one left.
  Peer::OpsOf(*c).osRemove = [&](const std::string& p) {
    removed.push_back(p.substr(beta.size() + 1));
    return real_remove(p);
  };
  // Two items are enough for 15 bytes.
  EXPECT_EQ(Peer::WorkerOf(*c).standardEvictBeta(15), std::make_pair(uint64_t{20}, uint64_t{2}));
  // o2 and o3 tie on access at 7000 s ago, and the modification time of 9500 s against 9000 s puts
  // o3 first. Within it p2, read 900 s ago, comes before p1 at 100 s.
  EXPECT_EQ(removed, (std::vector<std::string>{"o3/p2/ab/" + Hex32(3), "o3/p1/ab/" + Hex32(2)}));
  removed.clear();
  // A new pass starts over: o3 is empty now, then o2, then o1.
  EXPECT_EQ(Peer::WorkerOf(*c).standardEvictBeta(1000), std::make_pair(uint64_t{20}, uint64_t{2}));
  EXPECT_EQ(removed, (std::vector<std::string>{"o2/p1/ab/" + Hex32(1), "o1/p1/ab/" + Hex32(0)}));
  EXPECT_TRUE(Exists(outside + "/p1/ab/" + Hex32(99)));
  EXPECT_TRUE(Exists(outside + "/ab/" + Hex32(98)));
  EXPECT_TRUE(std::filesystem::is_symlink(beta + "/o2/p1/ab/" + Hex32(97)));
  EXPECT_TRUE(Exists(beta + "/o1/p1/ab/not-an-item"));
}

// A store without a beta layer is a normal state: the walk frees nothing and logs no error,
// whether the directory is absent or just empty.
TEST_F(BetaWalkTest, MissingOrEmptyLayerIsQuiet) {
  auto c = OpenStore();
  EXPECT_EQ(Peer::WorkerOf(*c).standardEvictBeta(100), std::make_pair(uint64_t{0}, uint64_t{0}));
  std::filesystem::create_directories(dir_ + "/cache");
  EXPECT_EQ(Peer::WorkerOf(*c).standardEvictBeta(100), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(CountLogLines("\"level\":\"error\""), 0);
}

TEST_F(BetaWalkTest, BetaBeforeDatabaseOrder) {
  auto c = OpenStore();
  WriteFile(fmt::format("{}/cache/o/p/00/{}", dir_, Hex32(1)), std::string(50, 'b'));
  ASSERT_TRUE(PutItem(*c, "ns", "k", std::string(50, 'x')));
  Peer::CommitPending(*c);
  // The beta file gives 50 of the 60 bytes, and the missing 10 cost the whole database item. Both
  // layers add to the same counters, hence 100 bytes and 2 files.
  Peer::WorkerOf(*c).standardEvict(60, true);
  EXPECT_FALSE(Exists(fmt::format("{}/cache/o/p/00/{}", dir_, Hex32(1))));
  EXPECT_FALSE(Record(*c, "ns", "k"));
  EXPECT_EQ(Peer::BytesEvicted(*c).Read(), 100);
  EXPECT_EQ(Peer::FilesEvicted(*c).Read(), 2);
}

}  // namespace
}  // namespace spedra::mcache
