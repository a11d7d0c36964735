/*
 * Tests opening, configuring and closing a store against real directories, from default settings
 * and queue sizes to file layout and metrics. Most tests adjust a BaseConfig, open a store through
 * the fixture, then read its internals through Peer or look at the files under dir_. Where opening
 * is meant to fail, Cache::New is called directly and its error message is checked. Tests that go
 * through several configurations clean up and drop the previous store before opening the next one.
 */
#include "pkg/mcache/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"
#include "pkg/mio/md5.h"

namespace spedra::mcache {
namespace {

using namespace std::string_literals;

// Adds nothing of its own: dir_, cache_, sink_ and the open and reopen helpers are inherited from
// StoreFixture. The separate class gives these tests their own suite name.
class CacheTest : public StoreFixture {};

// Zero is not handled alike for all settings: the two maxima come out as -1, the interval as one
// second and the empty namespace as "memory-discard", while MinFreeBytes stays 0.
TEST_F(CacheTest, SettingsDefaults) {
  Config cfg = BaseConfig();
  cfg.MaxUsedBytes = 0;
  cfg.MaxUsedPercent = 0;
  cfg.MinFreeBytes = 0;
  cfg.MonitorInterval = mtime::Duration(0);
  cfg.DiscardNamespace = "";
  auto c = OpenStore(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(Peer::ThresholdsOf(*c).maxUsedBytes, -1);
  EXPECT_EQ(Peer::ThresholdsOf(*c).maxUsedPercent, -1);
  EXPECT_EQ(Peer::ThresholdsOf(*c).minFreeBytes, 0);
  EXPECT_EQ(Peer::ThresholdsOf(*c).evictUntilFreeBytes, -1);
  EXPECT_EQ(Peer::MonitorInterval(*c), mtime::Second);
  EXPECT_EQ(Peer::DiscardNamespace(*c), "memory-discard");
  EXPECT_EQ(Peer::NewFileRetryAttempts(*c), 10);
  EXPECT_EQ(Peer::NewFileRetryDelay(*c), mtime::Millisecond * 100);
  EXPECT_EQ(Peer::NewFileEvictMultiplier(*c), 10);
  EXPECT_EQ(Peer::NewFileEvictCap(*c), kReservationStep);
  EXPECT_EQ(Peer::EvictChan(*c).Capacity(), 1024u);
  EXPECT_EQ(Peer::CommitPendingCh(*c).Capacity(), 1u);
  EXPECT_TRUE(Exists(dir_ + "/cachedb/cairn.db"));
  // The component logger.
  Peer::Logger(*c).Info("probe");
  // Has to be an ASSERT, because back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(LogLines().empty());
  EXPECT_NE(LogLines().back().find(R"("component":"cache","subprocess_id":)"), std::string::npos);
}

TEST_F(CacheTest, KeepsOtherSettingsAsGiven) {
  Config cfg = BaseConfig();
  // Not a whole number of seconds, so rounding to seconds or falling back to the one-second
  // default would show.
  cfg.MonitorInterval = mtime::Millisecond * 1500;
  cfg.DiscardNamespace = "drop";
  cfg.MaxUsedBytes = 5000;
  auto c = OpenStore(cfg);
  EXPECT_EQ(Peer::MonitorInterval(*c), mtime::Millisecond * 1500);
  EXPECT_EQ(Peer::DiscardNamespace(*c), "drop");
  EXPECT_EQ(Peer::ThresholdsOf(*c).maxUsedBytes, 5000);
}

TEST_F(CacheTest, EmptyDirIsTheCurrentDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Config cfg = BaseConfig();
  cfg.Dir = "";
  auto c = OpenStore(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir, ".");
  EXPECT_TRUE(Exists(dir_ + "/cachedb/cairn.db"));
  // rfind with position 0 is a prefix test. It shows that an empty Dir yields relative paths
  // starting at "cachedb/", with no "./" in front, although dir itself reads ".".
  EXPECT_EQ(Peer::PathsOf(*c).committedPath("ns", "k").rfind("cachedb/", 0), 0u);
  // The store's paths are relative, so it must finish its clean-up while the working directory is
  // still dir_. The working directory belongs to the whole process, hence the restore afterwards.
  ASSERT_TRUE(c->Cleanup());
  std::filesystem::current_path(old);
}

TEST_F(CacheTest, CommittedChanCapacity) {
  struct Case {
    int64_t setting;
    size_t capacity;
  };
  // A setting of 0 selects the default of 100000, -1 gives a queue without any room, and a
  // positive number is taken as it is.
  for (Case c : {Case{0, 100000}, Case{-1, 0}, Case{5, 5}}) {
    Config cfg = BaseConfig();
    cfg.CommittedChanSize = c.setting;
    auto store = OpenStore(cfg);
    EXPECT_EQ(store->CommittedChan()->Capacity(), c.capacity) << c.setting;
    // Six commits nobody receives: the queue keeps what fits, the rest is
    // dropped without waiting.
    PendingMap m;
    for (int i = 0; i < 6; ++i) {
      const std::string key = "k" + std::to_string(i);
      // The commit needs the pending file as well as the map entry. The one byte written here
      // agrees with the entry's Size of 1.
      WritePending("ns", key, "x");
      DBEntry e;
      e.Creation = mtime::Time::FromUnix(1000 + i, 0, mtime::Zone::kUTC);
      e.Size = 1;
      m["ns"][key] = PendingEntry{PendingAction::kCommit, e};
    }
    Peer::TrackingOf(*store).cairnCommitPending(std::move(m));
    // With six commits, capacity 100000 holds 6, capacity 5 holds 5 and capacity 0 holds none. The
    // call above returning at all shows that a full queue does not block the commit.
    EXPECT_EQ(store->CommittedChan()->Size(), std::min<size_t>(6, c.capacity)) << c.setting;
    ASSERT_TRUE(store->Cleanup());
    cache_.reset();
    // Removed only after the store is closed and released, so that the next case commits k0 to k5
    // into a fresh database instead of meeting the records of this one.
    std::filesystem::remove_all(dir_ + "/cachedb");
  }
}

TEST_F(CacheTest, PendingLayerIsDiscardedAtStart) {
  // Both leftovers are planted before the store opens, since the discarding under test happens
  // during opening. The second one stands for a reset that was cut short before its old layer was
  // deleted.
  WriteFile(dir_ + "/cachedbpending/a/b/leftover", "x");
  WriteFile(dir_ + "/cachedbpendingprevious/old/junk", "y");
  auto c = OpenStore();
  ASSERT_TRUE(c);
  EXPECT_FALSE(Exists(dir_ + "/cachedbpending/a"));
  EXPECT_FALSE(Exists(dir_ + "/cachedbpendingprevious"));
  // The preallocation test leaves nothing behind either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/cachedbpending"));
  // A second start with the layer present (and no leftover) works too.
  Reopen();
  EXPECT_FALSE(Exists(dir_ + "/cachedbpendingprevious"));
}

// A layer of empty directories is what every stop leaves: it stays as it
// is. Anything else in it, however deep, sends the whole layer away.
TEST_F(CacheTest, PendingLayerOfEmptyDirectoriesStaysAtStart) {
  auto c = OpenStore();
  ASSERT_TRUE(c);
  ASSERT_TRUE(PutItem(*c, "ns", "k", "value"));
  // The directory that holds the item's pending file. It is kept as a string of its own because c
  // is replaced by the reopen below, while the path is still needed by the cases further down.
  const std::string deep = std::filesystem::path(Peer::PathsOf(*c).pendingPath("ns", "k")).parent_path();
  c = Reopen();
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(Exists(dir_ + "/cachedbpendingprevious"));
  // The store reads and writes as after a full reset.
  EXPECT_EQ(GetItem(*c, "ns", "k").value_or("?"), "value");
  ASSERT_TRUE(PutItem(*c, "ns", "k", "newer"));
  EXPECT_EQ(GetItem(*c, "ns", "k").value_or("?"), "newer");

  struct Case {
    std::string name;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"a file of a write in progress", [&] { WriteFile(deep + "/.6bf8.123", "x"); }},
      {"an empty file", [&] { WriteFile(deep + "/item", ""); }},
      {"a link to a directory", [&] { std::filesystem::create_directory_symlink(dir_, deep + "/link"); }},
      {"a dangling link", [&] { std::filesystem::create_symlink("/nonexistent", deep + "/link"); }},
      {"a leftover of an earlier reset beside it", [&] { WriteFile(dir_ + "/cachedbpendingprevious/old/junk", "y"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case ends with this directory gone, so it has to be rebuilt before the next leftover
    // can be placed in it.
    std::filesystem::create_directories(deep);
    tc.leave();
    c = Reopen();
    ASSERT_TRUE(c);
    // This holds for the last case too, where the directory itself is empty and the junk lies only
    // in the sibling: an existing "previous" directory is enough to have the layer reset.
    EXPECT_FALSE(Exists(deep));
    EXPECT_FALSE(Exists(dir_ + "/cachedbpendingprevious"));
    // Discarding the pending layer must not cost a finished item: its content has to survive each
    // of these resets.
    EXPECT_EQ(GetItem(*c, "ns", "k").value_or("?"), "newer");
  }
}

TEST_F(CacheTest, PendingLayerThatCannotBeQueriedFailsNew) {
  // The cache directory is a plain file: the query fails, and not because
  // the layer is missing.
  WriteFile(dir_ + "/plain", "x");
  Config cfg = BaseConfig();
  cfg.Dir = dir_ + "/plain";
  auto c = Cache::New(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "stat " + dir_ + "/plain/cachedbpending: not a directory");
}

TEST_F(CacheTest, FailedPreallocationTestDisablesPreallocation) {
  Config cfg = BaseConfig();
  int calls = 0;
  cfg.fallocate = [&](int, int64_t, int64_t) {
    ++calls;
    return EOPNOTSUPP;
  };
  auto c = OpenStore(cfg);
  ASSERT_TRUE(c);
  // The single call is the trial made while opening. The count is checked again below to prove
  // that no later call reaches the system.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(CountLogLines("not enabling preallocations; test case failed"), 1);
  EXPECT_EQ(CountLogLines("/cachedbpending/.test-preallocate."), 1);
  EXPECT_EQ(CountLogLines("operation not supported"), 1);

  auto f = mio::OpenFile(dir_ + "/f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  // After the failed trial, preallocating still reports success but does nothing: the call count
  // stays at 1 and the file stays at 0 bytes. Callers therefore need no special case for file
  // systems without support.
  EXPECT_TRUE(Peer::Preallocate(*c)(**f, 4096));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*f)->Stat()->size, 0);
}

TEST_F(CacheTest, PreallocationReservesAndRewinds) {
  auto c = OpenStore();
  EXPECT_EQ(CountLogLines("not enabling preallocations"), 0);
  auto f = mio::OpenFile(dir_ + "/f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  // Moves the file offset to 3, so finding it at 0 later proves a rewind. Without the write, the
  // offset would be 0 anyway and the check would prove nothing.
  ASSERT_TRUE((*f)->Write(std::span<const char>("abc", 3)));
  ASSERT_TRUE(Peer::Preallocate(*c)(**f, 8192));
  // The reservation changes the visible size, from 3 to 8192, and does not merely set blocks
  // aside.
  EXPECT_EQ((*f)->Stat()->size, 8192);
  EXPECT_EQ(*(*f)->Seek(0, SEEK_CUR), 0);
}

TEST_F(CacheTest, BadEvictionSettingsAreLoggedOnly) {
  struct Case {
    const char* name;
    int64_t min_free, evict_until_free, max_used, evict_until_used;
    bool disk_fails;
    std::vector<std::string> messages;
  };
  // The disk is reported as 1000 bytes in total, and -1 turns a setting off. A limit equal to the
  // total already counts as bad. With 1500 and 900 only the first is reported, because 900 is
  // below both the disk size and the 1500 it is paired with.
  const Case cases[] = {
      {"all off", -1, -1, -1, -1, false, {}},
      {"min free beyond the disk",
       2000,
       3000,
       -1,
       -1,
       false,
       {"BAD CACHE EVICTION SETTINGS: minFreeBytes is set to 2000 but the disk size is only 1000",
        "BAD CACHE EVICTION SETTINGS: evictUntilFreeBytes is set to 3000 but the disk size is only 1000"}},
      {"equal to the disk",
       1000,
       -1,
       -1,
       -1,
       false,
       {"BAD CACHE EVICTION SETTINGS: minFreeBytes is set to 1000 but the disk size is only 1000"}},
      {"used beyond the disk",
       -1,
       -1,
       1500,
       900,
       false,
       {"BAD CACHE EVICTION SETTINGS: maxUsedBytes is set to 1500 but the disk size is only 1000"}},
      {"evict until free equals min free",
       100,
       100,
       -1,
       -1,
       false,
       {"BAD CACHE EVICTION SETTINGS: evictUntilFreeBytes is set to 100 and is less than or equals the "
        "minFreeBytes setting of 100"}},
      {"evict until used equals max used",
       -1,
       -1,
       500,
       500,
       false,
       {"BAD CACHE EVICTION SETTINGS: evictUntilUsedBytes is set to 500 and exceeds or equals the maxUsedBytes "
        "setting of 500"}},
      {"disk query fails, pairs still checked",
       5000,
       10,
       -1,
       -1,
       true,
       // The settings' check, then the threshold check that opening runs.
       {"diskUsage error",
        "BAD CACHE EVICTION SETTINGS: evictUntilFreeBytes is set to 10 and is less than or equals the "
        "minFreeBytes setting of 5000",
        "diskUsage error"}},
      {"a good pair", 100, 200, 900, 800, false, {}},
  };
  for (const auto& c : cases) {
    // Drops the lines of the previous case, so that the list compared below comes from this
    // opening alone.
    sink_->Clear();
    Config cfg = BaseConfig();
    cfg.MinFreeBytes = c.min_free;
    cfg.EvictUntilFreeBytes = c.evict_until_free;
    cfg.MaxUsedBytes = c.max_used;
    cfg.EvictUntilUsedBytes = c.evict_until_used;
    // A plain bool is captured by value, so the callback does not refer back to the loop's case.
    const bool fails = c.disk_fails;
    cfg.diskUsage = [fails](const std::string&) -> merrors::Result<DiskUsage> {
      if (fails) return merrors::Failf("no disk");
      return DiskUsage{1000, 500, 500, 50};
    };
    auto store = OpenStore(cfg);
    ASSERT_TRUE(store) << c.name;
    std::vector<std::string> got;
    for (const auto& line : LogLines()) {
      // The searched text is 7 characters long, so the message starts at at + 7 and runs to the
      // next quote. This relies on the expected messages containing no quotes themselves.
      const size_t at = line.find(R"("msg":")");
      ASSERT_NE(at, std::string::npos);
      const size_t end = line.find('"', at + 7);
      got.push_back(line.substr(at + 7, end - at - 7));
      EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
    }
    // Compares the whole list, so a missing, extra, repeated or reordered message fails the case.
    // The store must have opened regardless.
    EXPECT_EQ(got, c.messages) << c.name;
    ASSERT_TRUE(store->Cleanup());
    cache_.reset();
  }
}

TEST_F(CacheTest, DatabaseThatCannotBeOpenedFailsNew) {
  // cachedb is a file: its directory cannot be made.
  WriteFile(dir_ + "/cachedb", "not a directory");
  auto c = Cache::New(BaseConfig());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("mkdir"), std::string::npos) << c.error().Message();

  // cairn.db is a directory: the directory exists, the open still fails.
  std::filesystem::remove(dir_ + "/cachedb");
  std::filesystem::create_directories(dir_ + "/cachedb/cairn.db");
  auto d = Cache::New(BaseConfig());
  ASSERT_FALSE(d);
  // Only the prefix is fixed; what follows it is left open.
  EXPECT_EQ(d.error().Message().rfind("cannot open cairn database: ", 0), 0u) << d.error().Message();
}

TEST_F(CacheTest, MetricsNames) {
  auto instrm = BaseConfig().Instrm;
  struct Case {
    const char* component;
    const char* want_component;
    const char* prefix;
  };
  // "cache" and "memcache" use the bare names, as in "hits", while "http" and "protobuf" get
  // "cache_hits". An empty component is counted under "cache".
  for (Case c : {Case{"cache", "cache", ""}, Case{"http", "http", "cache_"}, Case{"memcache", "memcache", ""},
                 Case{"", "cache", ""}, Case{"protobuf", "protobuf", "cache_"}}) {
    Metrics m = NewMetrics(*instrm, c.component);
    const std::string p = c.prefix;
    // Compares the counters themselves, not their values: asking for the same component and name
    // again returns the same counter, so a differently named one would not match.
    EXPECT_EQ(m.Hits, instrm->Counter(c.want_component, p + "hits")) << c.component;
    EXPECT_EQ(m.Misses, instrm->Counter(c.want_component, p + "misses"));
    EXPECT_EQ(m.BytesIn, instrm->Counter(c.want_component, p + "bytes_in"));
    EXPECT_EQ(m.BytesOut, instrm->Counter(c.want_component, p + "bytes_out"));
  }
  // Get-or-create: two calls for one component share the counters.
  EXPECT_EQ(NewMetrics(*instrm, "cache").Hits, NewMetrics(*instrm, "cache").Hits);
  // The store keeps its own hits, misses and bytes as the component
  // "cache" of its instrumentation, and counts there.
  Config cfg = BaseConfig();
  cfg.Instrm = instrm;
  auto store = OpenStore(cfg);
  const Metrics own = NewMetrics(*instrm, "cache");
  EXPECT_EQ(Peer::MetricsOf(*store).Hits, own.Hits);
  EXPECT_EQ(Peer::MetricsOf(*store).Misses, own.Misses);
  EXPECT_EQ(Peer::MetricsOf(*store).BytesIn, own.BytesIn);
  EXPECT_EQ(Peer::MetricsOf(*store).BytesOut, own.BytesOut);
  // Read beforehand because the instrumentation is shared with the code above; only the increase
  // of one is checked.
  const double misses = own.Misses->Read();
  EXPECT_FALSE(store->Open("ns", "nothing"));
  EXPECT_EQ(own.Misses->Read(), misses + 1);
}

TEST_F(CacheTest, CleanupCommitsPendingActionsOnce) {
  auto c = OpenStore();
  // The file comes first, then the queued action that refers to it, with Size 3 matching "abc".
  WritePending("ns", "k", "abc");
  DBEntry queued;
  queued.Creation = mtime::Time::FromUnix(1000, 0, mtime::Zone::kUTC);
  queued.Size = 3;
  Peer::Queue(*c, "ns", "k", PendingEntry{PendingAction::kCommit, queued});
  EXPECT_EQ(Peer::PendingCount(*c), 1);
  Peer::WorkerOf(*c).SignalCommitPending();
  ASSERT_TRUE(c->Cleanup());
  EXPECT_TRUE(Peer::CommitPendingCh(*c).Closed());
  EXPECT_EQ(Peer::PendingCount(*c), 0);
  // A second clean-up and a late commit signal do nothing and fail nothing.
  EXPECT_TRUE(c->Cleanup());
  Peer::WorkerOf(*c).SignalCommitPending();
  EXPECT_FALSE(c->Meta("x"));

  // The first store is released before a second one opens the same directory. Reading through the
  // new store shows that the commit reached the disk and not just memory.
  cache_.reset();
  auto again = OpenStore();
  auto e = Peer::TrackingOf(*again).cairnEntry("ns", "k");
  // Two separate questions: whether the lookup worked, and whether it found a record.
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ((*e)->Size, 3);
  EXPECT_EQ(ReadFile(Peer::PathsOf(*again).committedPath("ns", "k")), "abc");
}

TEST_F(CacheTest, ItemPaths) {
  Config cfg = BaseConfig();
  cfg.OrgID = "org";
  auto c = OpenStore(cfg);
  const std::string org = mio::MD5String("org");
  const std::string ns = mio::MD5String("ns");
  const std::string key = mio::MD5String("k");
  // The path is the layer's directory, then the digests of organisation and namespace, then the
  // first two characters of the key's digest, then that digest in full. The three layers differ
  // only in the directory name.
  EXPECT_EQ(Peer::PathsOf(*c).pendingPath("ns", "k"),
            dir_ + "/cachedbpending/" + org + "/" + ns + "/" + key.substr(0, 2) + "/" + key);
  EXPECT_EQ(Peer::PathsOf(*c).committedPath("ns", "k"),
            dir_ + "/cachedb/" + org + "/" + ns + "/" + key.substr(0, 2) + "/" + key);
  EXPECT_EQ(Peer::PathsOf(*c).betaPath("ns", "k"),
            dir_ + "/cache/" + org + "/" + ns + "/" + key.substr(0, 2) + "/" + key);
  EXPECT_EQ(ItemPaths::joinSegs(Peer::PathsOf(*c).pathNamespaceSegsForPendingLayer("ns")),
            dir_ + "/cachedbpending/" + org + "/" + ns);
  // Split lengths outside 0..32 are clamped, never harmful.
  for (int64_t split : {int64_t{0}, int64_t{-3}, int64_t{32}, int64_t{99}}) {
    const ItemPaths paths(dir_, "org", split);
    const std::string want_split = split <= 0 ? "" : key + "/";
    EXPECT_EQ(paths.committedPath("ns", "k"), fmt::format("{}/cachedb/{}/{}/{}{}", dir_, org, ns, want_split, key))
        << split;
  }
  // Every layer at the cost of one set of digests, and the namespace's
  // directory in each layer.
  const ItemPaths::Layers all = Peer::PathsOf(*c).AllLayers("ns", "k");
  EXPECT_EQ(all.pending, Peer::PathsOf(*c).pendingPath("ns", "k"));
  EXPECT_EQ(all.committed, Peer::PathsOf(*c).committedPath("ns", "k"));
  EXPECT_EQ(all.beta, Peer::PathsOf(*c).betaPath("ns", "k"));
  EXPECT_EQ(Peer::PathsOf(*c).NamespaceDir(kBetaLayer, "ns"), dir_ + "/cache/" + org + "/" + ns);
}

// Asks the real file system, whose figures vary by machine and moment, so only relations that hold
// anywhere are checked. A missing path must be recognisable as ErrNotExist, whatever its message
// says.
TEST(DiskUsageTest, PlatformQuery) {
  auto u = PlatformDiskUsage("/tmp");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_GT(u->Total, 0u);
  EXPECT_LE(u->Free, u->Total);
  EXPECT_LE(u->Used, u->Total);
  auto missing = PlatformDiskUsage("/no/such/path/at/all");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(merrors::Is(missing.error(), merrors::ErrNotExist));
}

}  // namespace
}  // namespace spedra::mcache
