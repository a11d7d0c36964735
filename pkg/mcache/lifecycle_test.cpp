#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/kept_blob_hash.h"
#include "pkg/mcache/store_fixture_test.h"

namespace spedra::mcache {
namespace {

using std::chrono_literals::operator""ms;

class LifecycleTest : public StoreFixture {
 protected:
  Config Cfg(int64_t max_pending) {
    Config cfg = BaseConfig();
    cfg.MaxPending = max_pending;
    return cfg;
  }
  static mtime::Time T(int64_t sec, int64_t nsec = 0) { return mtime::Unix(sec, nsec); }
  double Hits() { return Peer::MetricsOf(*cache_).Hits->Read(); }
  double Misses() { return Peer::MetricsOf(*cache_).Misses->Read(); }
  // Closes the open store, if any, and removes its directory, so that the
  // next OpenStore starts from nothing.
  void StartOver() {
    if (cache_) {
      EXPECT_TRUE(cache_->Cleanup());
    }
    cache_.reset();
    std::filesystem::remove_all(dir_);
  }
};

TEST_F(LifecycleTest, ReplacementNeedsLaterCreationAndRankAtLeastAsHigh) {
  auto c = OpenStore();
  PutOptions base;
  base.creation = T(1000);
  base.rank = 5;
  ASSERT_TRUE(PutItem(*c, "ns", "k", "first", base));
  Peer::CommitPending(*c);

  struct Case {
    const char* name;
    mtime::Time creation;
    uint8_t rank;
    bool accepted;
  };
  const Case cases[] = {
      {"same creation", T(1000), 5, false},
      {"older", T(999), 9, false},
      {"lower rank, later", T(2000), 4, false},
      {"one nanosecond later", T(1000, 1), 5, true},
  };
  for (const auto& tc : cases) {
    auto f = c->Create("ns", "k", tc.creation, {}, 0, tc.rank, -1, nullptr, nullptr, 0);
    if (!tc.accepted) {
      ASSERT_FALSE(f) << tc.name;
      EXPECT_TRUE(merrors::Is(f.error(), ErrExist)) << tc.name << ": " << f.error().Message();
      continue;
    }
    ASSERT_TRUE(f) << tc.name;
    ASSERT_TRUE((*f)->Write(std::span<const char>("second", 6)));
    ASSERT_TRUE((*f)->Close());
  }
  Peer::CommitPending(*c);
  EXPECT_EQ(*GetItem(*c, "ns", "k"), "second");
  EXPECT_EQ(ExpectStoreInvariants(*c), 1);
}

TEST_F(LifecycleTest, ZeroCreationRecordsNow) {
  auto c = OpenStore();
  const auto before = mtime::Now();
  ASSERT_TRUE(PutItem(*c, "ns", "k", "x"));
  Peer::CommitPending(*c);
  auto e = Record(*c, "ns", "k");
  ASSERT_TRUE(e);
  EXPECT_GE(e->Creation, before);
  EXPECT_LE(e->Creation, mtime::Now());
}

TEST_F(LifecycleTest, QueuedWriteCountsAsStoredItem) {
  auto c = OpenStore();
  PutOptions o;
  o.creation = T(5000);
  o.rank = 3;
  ASSERT_TRUE(PutItem(*c, "ns", "k", "newer", o));  // pending, not committed
  // An older or lower-ranked write is refused at Create...
  for (auto [creation, rank] : {std::pair{T(4000), uint8_t{9}}, std::pair{T(6000), uint8_t{2}}}) {
    auto f = c->Create("ns", "k", creation, {}, 0, rank, -1, nullptr, nullptr, 0);
    ASSERT_FALSE(f);
    EXPECT_TRUE(merrors::Is(f.error(), ErrExist));
  }
  // ...and at its close, when it started before the newer one was queued.
  auto older = c->Create("ns", "k2", T(4000), {}, 0, 3, -1, nullptr, nullptr, 0);
  ASSERT_TRUE(older);
  o.creation = T(5000);
  ASSERT_TRUE(PutItem(*c, "ns", "k2", "newer", o));
  ASSERT_TRUE((*older)->Write(std::span<const char>("older", 5)));
  ASSERT_TRUE((*older)->Close());
  Peer::CommitPending(*c);
  EXPECT_EQ(*GetItem(*c, "ns", "k"), "newer");
  EXPECT_EQ(*GetItem(*c, "ns", "k2"), "newer");
  EXPECT_EQ(ExpectStoreInvariants(*c), 2);
}

TEST_F(LifecycleTest, TwoWritesWithoutDigestTheLaterCreatedWins) {
  auto c = OpenStore();
  for (bool later_closes_first : {false, true}) {
    const std::string key = later_closes_first ? "a" : "b";
    auto first = c->Create("ns", key, {}, {}, 0, 0, -1, nullptr, nullptr, 0);
    std::this_thread::sleep_for(2ms);
    auto second = c->Create("ns", key, {}, {}, 0, 0, -1, nullptr, nullptr, 0);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->Write(std::span<const char>("one", 3)));
    ASSERT_TRUE((*second)->Write(std::span<const char>("two", 3)));
    if (later_closes_first) {
      ASSERT_TRUE((*second)->Close());
      ASSERT_TRUE((*first)->Close());
    } else {
      ASSERT_TRUE((*first)->Close());
      ASSERT_TRUE((*second)->Close());
    }
    EXPECT_EQ(*GetItem(*c, "ns", key), "two") << key;
  }
  Peer::CommitPending(*c);
  EXPECT_EQ(ExpectStoreInvariants(*c), 2);
}

TEST_F(LifecycleTest, SecondWriteWithDigestIsRefusedWhileAndAfterTheFirst) {
  auto c = OpenStore();
  auto digest = [] { return NewModifiedXXH64Hasher(); };
  auto expect = [] { return BlobHashText(BlobHashOf("abc")); };
  auto first = c->Create("ns", "k", {}, {}, 0, 0, 3, digest(), expect, 0);
  ASSERT_TRUE(first);
  auto again = c->Create("ns", "k", {}, {}, 0, 0, 3, digest(), expect, 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(merrors::Is(again.error(), ErrExist));
  ASSERT_TRUE((*first)->Write(std::span<const char>("abc", 3)));
  ASSERT_TRUE((*first)->Close());
  again = c->Create("ns", "k", {}, {}, 0, 0, 3, digest(), expect, 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(merrors::Is(again.error(), ErrExist));
}

TEST_F(LifecycleTest, OpenFollowsWriteInProgressAndCountsHitsAndMisses) {
  auto c = OpenStore();
  auto miss = c->Open("ns", "nothing");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(merrors::Is(miss.error(), ErrNotExist));
  EXPECT_EQ(Misses(), 1);

  auto w = c->Create(
      "ns", "k", {}, {}, 0, 0, 6, NewModifiedXXH64Hasher(), [] { return BlobHashText(BlobHashOf("abcdef")); }, 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(std::span<const char>("abc", 3)));
  auto follower = c->Open("ns", "k");
  ASSERT_TRUE(follower);
  EXPECT_EQ(Hits(), 1);
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE((*w)->Write(std::span<const char>("def", 3)));
    ASSERT_TRUE((*w)->Close());
  });
  EXPECT_EQ(*ReadAllAndClose(**follower), "abcdef");
  writer.join();
  EXPECT_EQ(*GetItem(*c, "ns", "k"), "abcdef");
}

TEST_F(LifecycleTest, RequiredBlobHashMissingIsAMissAndTheItemGoes) {
  Config cfg = BaseConfig();
  cfg.BlobHashRequired = true;
  auto c = OpenStore(cfg);
  auto no_hash = c->Create("ns", "k", {}, {}, 0, 0, -1, nullptr, nullptr, 0);
  ASSERT_FALSE(no_hash);
  EXPECT_EQ(no_hash.error().Message(), "blob hash is required by configuration");
  // An item of an older layout has no record and so no blob hash.
  WriteFile(Peer::PathsOf(*c).betaPath("ns", "k"), "old");
  auto f = c->Open("ns", "k");
  ASSERT_FALSE(f);
  EXPECT_TRUE(merrors::Is(f.error(), ErrNotExist));
  EXPECT_EQ(Misses(), 0);
  for (int i = 0; i < 200 && Exists(Peer::PathsOf(*c).betaPath("ns", "k")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).betaPath("ns", "k")));
}

TEST_F(LifecycleTest, DiscardNamespace) {
  auto c = OpenStore();
  auto r = c->Open("memory-discard", "1048576");
  ASSERT_TRUE(r);
  auto data = ReadAllAndClose(**r);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 1048576u);
  auto neg = c->Open("memory-discard", "-1");
  ASSERT_FALSE(neg);
  EXPECT_TRUE(merrors::Is(neg.error(), ErrExist));
  auto bad = c->Open("memory-discard", "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "strconv.ParseInt: parsing \"abc\": invalid syntax");

  auto w = c->Create("memory-discard", "x", {}, {}, 0, 0, 100, nullptr, nullptr, 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(std::span<const char>("anything at all", 15)));
  ASSERT_TRUE((*w)->Close());
  Peer::CommitPending(*c);
  EXPECT_EQ(ExpectStoreInvariants(*c), 0);
  auto wneg = c->Create("memory-discard", "x", {}, {}, 0, 0, -1, nullptr, nullptr, 0);
  ASSERT_FALSE(wneg);
  EXPECT_TRUE(merrors::Is(wneg.error(), ErrExist));
  EXPECT_TRUE(c->Delete("memory-discard", "x", 0));
  EXPECT_TRUE(c->DeleteNamespace("memory-discard"));
}

TEST_F(LifecycleTest, ThirdDistinctPendingPairSignalsCommit) {
  auto c = OpenStore(Cfg(3));
  ASSERT_TRUE(PutItem(*c, "ns", "a", "1"));
  PutOptions later;
  later.creation = mtime::Now().Add(mtime::Second);
  ASSERT_TRUE(PutItem(*c, "ns", "a", "2", later));
  Peer::CommitPending(*c);
  ASSERT_TRUE(PutItem(*c, "ns", "b", "1"));
  (void)c->Open("ns", "a");  // an access: a second pair
  (void)c->Open("ns", "a");  // the same pair again
  EXPECT_EQ(Peer::CommitPendingCh(*c).Size(), 0u);
  ASSERT_TRUE(c->Delete("ns", "gone", 0));  // the third pair
  EXPECT_EQ(Peer::CommitPendingCh(*c).Size(), 1u);
}

TEST_F(LifecycleTest, DeleteRules) {
  auto c = OpenStore();
  EXPECT_TRUE(c->Delete("ns", "missing", 0));

  PutOptions r5;
  r5.rank = 5;
  ASSERT_TRUE(PutItem(*c, "ns", "queued", "v", r5));
  auto low = c->Delete("ns", "queued", 0);
  ASSERT_FALSE(low);
  EXPECT_TRUE(merrors::Is(low.error(), ErrExist));
  EXPECT_TRUE(Exists(Peer::PathsOf(*c).pendingPath("ns", "queued")));
  ASSERT_TRUE(c->Delete("ns", "queued", 5));
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).pendingPath("ns", "queued")));
  EXPECT_TRUE(merrors::Is(c->Open("ns", "queued").error(), ErrNotExist));

  // A stored record of higher rank refuses the delete before any file goes.
  ASSERT_TRUE(PutItem(*c, "ns", "stored", "v", r5));
  Peer::CommitPending(*c);
  WriteFile(Peer::PathsOf(*c).betaPath("ns", "stored"), "beta copy");
  auto refused = c->Delete("ns", "stored", 4);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(merrors::Is(refused.error(), ErrExist));
  EXPECT_TRUE(Exists(Peer::PathsOf(*c).committedPath("ns", "stored")));
  EXPECT_TRUE(Exists(Peer::PathsOf(*c).betaPath("ns", "stored")));
  EXPECT_TRUE(Record(*c, "ns", "stored"));

  // An accepted delete: reads miss at once, record and file go together.
  ASSERT_TRUE(c->Delete("ns", "stored", 5));
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).betaPath("ns", "stored")));
  EXPECT_TRUE(merrors::Is(c->Open("ns", "stored").error(), ErrNotExist));
  Peer::CommitPending(*c);
  EXPECT_FALSE(Record(*c, "ns", "stored"));
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).committedPath("ns", "stored")));
  EXPECT_EQ(ExpectStoreInvariants(*c), 0);
}

TEST_F(LifecycleTest, ImmediateMode) {
  auto c = OpenStore(Cfg(0));
  PutOptions r5;
  r5.rank = 5;
  ASSERT_TRUE(PutItem(*c, "ns", "k", "value", r5));
  EXPECT_TRUE(Record(*c, "ns", "k"));
  EXPECT_TRUE(Exists(Peer::PathsOf(*c).committedPath("ns", "k")));
  ASSERT_TRUE(c->Delete("ns", "k", 4));
  EXPECT_TRUE(Record(*c, "ns", "k"));
  ASSERT_TRUE(c->Delete("ns", "k", 5));
  EXPECT_FALSE(Record(*c, "ns", "k"));
  EXPECT_EQ(Peer::PendingCount(*c), 0);
  EXPECT_EQ(ExpectStoreInvariants(*c), 0);
}

TEST_F(LifecycleTest, DeleteNamespaceDropsPendingActions) {
  auto c = OpenStore();
  ASSERT_TRUE(PutItem(*c, "ns", "committed", "c"));
  Peer::CommitPending(*c);
  ASSERT_TRUE(PutItem(*c, "ns", "p1", "1"));
  ASSERT_TRUE(PutItem(*c, "ns", "p2", "2"));
  ASSERT_TRUE(PutItem(*c, "other", "p3", "3"));
  EXPECT_EQ(Peer::PendingCount(*c), 3);
  ASSERT_TRUE(c->DeleteNamespace("ns"));
  EXPECT_EQ(Peer::PendingCount(*c), 1);
  EXPECT_FALSE(Exists(Peer::PathsOf(*c).pendingPath("ns", "p1")));
  EXPECT_FALSE(Record(*c, "ns", "committed"));
  Peer::CommitPending(*c);
  EXPECT_EQ(ExpectStoreInvariants(*c), 1);
}

TEST_F(LifecycleTest, FailedMoveIntoPendingIsReportedByClose) {
  for (int64_t max_pending : {100, 0}) {
    auto c = OpenStore(Cfg(max_pending));
    auto real_rename = Peer::OpsOf(*c).osRename;
    Peer::OpsOf(*c).osRename = [&](const std::string& from, const std::string& to) -> merrors::Status {
      if (to.find("/cachedbpending/") != std::string::npos) return merrors::Fail(merrors::Error::Os("rename", to, EIO));
      return real_rename(from, to);
    };
    auto st = PutItem(*c, "ns", "k", "value");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("input/output error"), std::string::npos) << st.error().Message();
    EXPECT_EQ(CountLogLines("error moving into pending"), 1);
    Peer::CommitPending(*c);
    EXPECT_FALSE(Record(*c, "ns", "k"));
    EXPECT_EQ(ExpectStoreInvariants(*c), 0);
    TearDown();
    SetUp();
  }
}

// A full disk: every reservation fails until an eviction has freed space.
// A declared size alone asks for nothing: the item is created without its
// space, and only the bytes that arrive ask for evictions (ten times a
// small piece, but never more than has arrived), ten times before the
// write fails.
TEST_F(LifecycleTest, FullDiskRetriesWithEvictionRequests) {
  Config cfg = BaseConfig();
  auto c = OpenStore(cfg);
  Peer::NewFileRetryDelay(*c) = mtime::Millisecond * 5;
  Peer::Preallocate(*c) = [](mio::OsFile& f, int64_t) -> merrors::Status {
    return merrors::Fail(merrors::Error::Os("fallocate", f.Name(), ENOSPC));
  };
  struct Case {
    int64_t size;
    size_t piece;
    uint64_t request;
  };
  for (const Case tc :
       {Case{1LL << 30, 65536, 65536}, Case{20LL << 30, 1, 1}, Case{1000, 1000, 1000}, Case{1LL << 20, 65536, 65536}}) {
    while (Peer::EvictChan(*c).TryRecv()) {
    }
    auto f = c->Create("ns", "big", {}, {}, 0, 0, tc.size, nullptr, nullptr, 0);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(Peer::EvictChan(*c).Size(), 0u) << tc.size;
    const std::string piece(tc.piece, 'p');
    auto w = (*f)->Write(std::span<const char>(piece.data(), piece.size()));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message().find("fallocate"), 0u) << w.error().Message();
    EXPECT_EQ(Peer::EvictChan(*c).Size(), 10u);
    while (auto v = Peer::EvictChan(*c).TryRecv()) EXPECT_EQ(*v, tc.request) << tc.size;
    EXPECT_FALSE((*f)->Close());
  }
  EXPECT_EQ(CountLogLines("error establishing new file"), 0);
  // No temporary file is left behind.
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/cachedbpending", ec)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  // Unknown size: no reservation, no request.
  auto f = c->Create("ns", "unknown", {}, {}, 0, 0, -1, nullptr, nullptr, 0);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Close());
}

// The eviction that a write on a full disk asks for runs while the write
// waits, and the store's other callers are not held up meanwhile.
TEST_F(LifecycleTest, FullDiskEvictionRunsWhileAWriteWaits) {
  auto c = OpenStore();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(PutItem(*c, "ns", "old" + std::to_string(i), std::string(1000, 'x')));
  Peer::CommitPending(*c);
  Peer::NewFileRetryDelay(*c) = mtime::Millisecond * 50;
  std::atomic<int> attempts{0};
  std::atomic<bool> opened{false};
  bool opened_between_attempts = false;
  std::thread reader;
  Peer::Preallocate(*c) = [&](mio::OsFile& f, int64_t) -> merrors::Status {
    const int n = ++attempts;
    if (n == 1) {
      reader = std::thread([&] {
        (void)c->Open("other", "nothing");
        opened = true;
      });
    } else if (n >= 4) {
      // Create's try and its size's, then the write's first, which asked
      // for room. The write waits without the store's lock, so the reader
      // gets it; and its next try finds the eviction done (a busy machine
      // may take a while), so that one request is all it makes.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while ((!opened.load() || Peer::BytesEvicted(*c).Read() < 1) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (n == 4) opened_between_attempts = opened.load();
    }
    if (Peer::BytesEvicted(*c).Read() < 1) return merrors::Fail(merrors::Error::Os("fallocate", f.Name(), ENOSPC));
    return {};
  };
  WorkerThread worker(c);
  auto f = c->Create("ns", "new", {}, {}, 0, 0, 2500, nullptr, nullptr, 0);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write(std::span<const char>(std::string(2500, 'n').data(), 2500)));
  ASSERT_TRUE((*f)->Close());
  reader.join();
  EXPECT_TRUE(opened_between_attempts);
  // The request was for the 2500 bytes that arrived: three old items went.
  EXPECT_EQ(Peer::BytesEvictedUnscheduled(*c).Read(), 3000);
  EXPECT_EQ(Peer::FilesEvictedUnscheduled(*c).Read(), 3);
  worker.Stop();
  Peer::CommitPending(*c);
  EXPECT_EQ(ExpectStoreInvariants(*c), 8);
}

TEST_F(LifecycleTest, BlobHashOfPendingItemComesFromItsQueuedCommit) {
  auto c = OpenStore();
  PutOptions o;
  o.blobHash = 0x1234;
  ASSERT_TRUE(PutItem(*c, "ns", "k", "v", o));
  auto f = c->Open("ns", "k");
  ASSERT_TRUE(f);
  EXPECT_EQ(*(*f)->BlobHash(), 0x1234u);
  ASSERT_TRUE((*f)->Close());
  Peer::CommitPending(*c);
  f = c->Open("ns", "k");
  ASSERT_TRUE(f);
  EXPECT_EQ(*(*f)->BlobHash(), 0x1234u);
  ASSERT_TRUE((*f)->Close());
}

TEST_F(LifecycleTest, OpenTakesTheSizeOfTheOpenedFile) {
  auto c = OpenStore();
  ASSERT_TRUE(PutItem(*c, "ns", "k", "twelve bytes"));
  Peer::OpsOf(*c).osStat = [](const std::string& path) -> merrors::Result<mio::FileInfo> {
    return merrors::Fail(merrors::Error::Os("stat", path, EIO));
  };
  auto f = c->Open("ns", "k");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->ExpectedSize(), 12);
  ASSERT_TRUE((*f)->Close());
}

TEST_F(LifecycleTest, AccessTimesAreQueuedAndCommitted) {
  auto c = OpenStore();
  ASSERT_TRUE(PutItem(*c, "ns", "k", "v"));
  Peer::CommitPending(*c);
  const auto first = Record(*c, "ns", "k")->Access;
  std::this_thread::sleep_for(2ms);
  auto f = c->OpenWithoutUpdatingAccessTime("ns", "k");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Close());
  Peer::CommitPending(*c);
  EXPECT_EQ(Record(*c, "ns", "k")->Access, first);
  ASSERT_TRUE(GetItem(*c, "ns", "k"));
  Peer::CommitPending(*c);
  EXPECT_GT(Record(*c, "ns", "k")->Access, first);
  EXPECT_EQ(ExpectStoreInvariants(*c), 1);
}

// The access time of a read answered without the lock reaches the record
// at the next batch: the later of two reads wins, and none brings back an
// item deleted (or dropped with its namespace) after the read, nor turns
// back the access time of a version written after it.
TEST_F(LifecycleTest, QuickReadAccessTimesReachTheRecord) {
  struct Case {
    std::string name;
    std::function<void(Cache&)> after;  // after the reads, before the batch
    bool recorded;
  };
  const Case cases[] = {
      {"read twice", [](Cache&) {}, true},
      {"deleted", [](Cache& c) { ASSERT_TRUE(c.Delete("ns", "k", 0)); }, false},
      {"namespace dropped", [](Cache& c) { ASSERT_TRUE(c.DeleteNamespace("ns")); }, false},
      {"written again",
       [](Cache& c) {
         PutOptions o;
         o.creation = mtime::Now();
         ASSERT_TRUE(PutItem(c, "ns", "k", "v2", o));
       },
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartOver();
    auto c = OpenStore();
    PutOptions o;
    o.creation = T(1);
    ASSERT_TRUE(PutItem(*c, "ns", "k", "v1", o));
    Peer::CommitPending(*c);
    const mtime::Time written = Record(*c, "ns", "k")->Access;
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(GetItem(*c, "ns", "k"));
    std::this_thread::sleep_for(2ms);
    const mtime::Time beforeLast = mtime::Now();
    ASSERT_TRUE(GetItem(*c, "ns", "k"));
    EXPECT_EQ(Peer::PendingCount(*c), 0);  // nothing taken by the lock
    tc.after(*c);
    Peer::CommitPending(*c);
    auto rec = Record(*c, "ns", "k");
    ASSERT_EQ(rec.has_value(), tc.recorded);
    if (rec) {
      EXPECT_GT(rec->Access, written);
      EXPECT_GE(rec->Access, beforeLast);
    }
    EXPECT_EQ(ExpectStoreInvariants(*c), tc.recorded ? 1 : 0);
  }
}

// Quick reads open committed files below a directory descriptor the
// reading thread keeps: a namespace directory that goes away (dropped by the
// store, or removed behind its back) and comes back under the same path is
// read afresh, never through the removed one, and whatever is gone is not
// found.
TEST_F(LifecycleTest, QuickReadsSeeANamespaceDirectoryThatWasRemovedAndMadeAgain) {
  struct Case {
    std::string name;
    std::function<void(Cache&)> remove;
  };
  const Case cases[] = {
      {"namespace dropped", [](Cache& c) { ASSERT_TRUE(c.DeleteNamespace("ns")); }},
      {"item deleted", [](Cache& c) { ASSERT_TRUE(c.Delete("ns", "k", 0)); }},
      {"directory removed behind the store",
       [](Cache& c) {
         ASSERT_TRUE(c.Delete("ns", "k", 0));
         Peer::CommitPending(c);
         std::filesystem::remove_all(Peer::PathsOf(c).NamespaceDir(kCommittedLayer, "ns"));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartOver();
    auto c = OpenStore();
    PutOptions o;
    o.creation = T(1);
    ASSERT_TRUE(PutItem(*c, "ns", "k", "first", o));
    ASSERT_TRUE(PutItem(*c, "ns", "other", "kept"));
    Peer::CommitPending(*c);
    ASSERT_EQ(GetItem(*c, "ns", "k").value(), "first");

    tc.remove(*c);
    for (int i = 0; i < 2; ++i) {  // also once the removal is committed
      auto gone = GetItem(*c, "ns", "k");
      ASSERT_FALSE(gone);
      EXPECT_TRUE(merrors::Is(gone.error(), ErrNotExist)) << gone.error().Message();
      Peer::CommitPending(*c);
    }

    o.creation = T(2);
    ASSERT_TRUE(PutItem(*c, "ns", "k", "second", o));
    Peer::CommitPending(*c);
    EXPECT_EQ(GetItem(*c, "ns", "k").value(), "second");
    // Read with nothing pending in front of it: the quick way.
    EXPECT_EQ(GetItem(*c, "ns", "k").value(), "second");
    EXPECT_EQ(Peer::PendingCount(*c), 0);
  }
}

// With maxPending 2, two quick reads of distinct items send the commit
// signal, as two queued pairs do.
TEST_F(LifecycleTest, QuickReadsCountAsPendingPairs) {
  auto c = OpenStore(Cfg(2));
  ASSERT_TRUE(PutItem(*c, "ns", "a", "1"));
  ASSERT_TRUE(PutItem(*c, "ns", "b", "1"));
  Peer::CommitPending(*c);
  while (Peer::CommitPendingCh(*c).Size() > 0) (void)Peer::CommitPendingCh(*c).TryRecv();
  ASSERT_TRUE(GetItem(*c, "ns", "a"));
  ASSERT_TRUE(GetItem(*c, "ns", "a"));
  EXPECT_EQ(Peer::CommitPendingCh(*c).Size(), 0u);
  ASSERT_TRUE(GetItem(*c, "ns", "b"));
  EXPECT_EQ(Peer::CommitPendingCh(*c).Size(), 1u);
}

// Open answers an item committed with nothing in front of it without the
// full path; in every state of an item both give the same answer and
// count the same hit or miss, and the quick one queues an access time as
// the full one would.
TEST_F(LifecycleTest, QuickOpenAnswersAsTheFullPath) {
  auto c = OpenStore();
  auto put = [&](std::string_view key, const std::string& content, int64_t creation) {
    PutOptions o;
    o.creation = T(creation);
    ASSERT_TRUE(PutItem(*c, "ns", key, content, o));
  };
  put("committed", "c1", 1);
  put("replaced", "r1", 1);
  put("replaced-pending", "p1", 1);
  put("deleted", "d1", 1);
  put("accessed", "a1", 1);
  Peer::CommitPending(*c);
  put("replaced", "r2", 2);
  Peer::CommitPending(*c);
  put("replaced-pending", "p2", 2);
  put("pending", "n1", 1);
  ASSERT_TRUE(c->Delete("ns", "deleted", 0));
  ASSERT_TRUE(GetItem(*c, "ns", "accessed"));

  struct Case {
    std::string key;
    std::optional<std::string> content;  // none: a miss
    int64_t queues_access;               // pairs the first open adds
  };
  const Case cases[] = {
      {"committed", "c1", 1},       {"replaced", "r2", 1}, {"replaced-pending", "p2", 0}, {"pending", "n1", 0},
      {"deleted", std::nullopt, 0}, {"accessed", "a1", 0}, {"missing", std::nullopt, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    struct Seen {
      std::optional<std::string> content;
      uint64_t blob_hash = 0;
      double hits = 0, misses = 0;
      int64_t pending = 0;
    };
    auto look = [&](bool quick) {
      Peer::QuickOpen(*c) = quick;
      Seen s;
      const double hits = Hits(), misses = Misses();
      Peer::DrainQuickAccesses(*c);
      const int64_t pending = Peer::PendingCount(*c);
      auto f = c->Open("ns", tc.key);
      if (f) {
        s.blob_hash = *(*f)->BlobHash();
        auto body = ReadAllAndClose(**f);
        EXPECT_TRUE(body);
        if (body) s.content = *body;
      } else {
        EXPECT_TRUE(merrors::Is(f.error(), ErrNotExist)) << f.error().Message();
      }
      Peer::DrainQuickAccesses(*c);
      s.hits = Hits() - hits;
      s.misses = Misses() - misses;
      s.pending = Peer::PendingCount(*c) - pending;
      return s;
    };
    const Seen quick = look(true);
    const Seen full = look(false);
    EXPECT_EQ(full.content, tc.content);
    EXPECT_EQ(quick.content, full.content);
    EXPECT_EQ(quick.blob_hash, full.blob_hash);
    if (tc.content) {
      EXPECT_EQ(quick.blob_hash, BlobHashOf(*tc.content));
    }
    EXPECT_EQ(quick.hits, full.hits);
    EXPECT_EQ(quick.misses, full.misses);
    EXPECT_EQ(quick.pending, tc.queues_access);
    EXPECT_EQ(full.pending, 0);  // the pair holds an action now
  }
  Peer::CommitPending(*c);
  EXPECT_EQ(ExpectStoreInvariants(*c), 5);
}

// A committed item's read learns its blob hash from the file it opens
// (kept with it when it was written), without any read transaction, also
// after batches of other keys; a change of the item itself (a newer
// version, a delete, a version without a blob hash) is seen at the next
// read, in batches and in immediate mode. A file that does not keep its
// blob hash (written before it was kept) is read from the record once,
// then kept until the key changes.
TEST_F(LifecycleTest, ReadsKeepTheirBlobHashUntilTheirKeyChanges) {
  for (int64_t maxPending : {100, 0}) {
    SCOPED_TRACE(maxPending);
    StartOver();
    auto c = OpenStore(Cfg(maxPending));
    auto put = [&](std::string_view key, const std::string& content, int64_t creation, bool withBlobHash = true) {
      PutOptions o;
      o.creation = T(creation);
      o.withBlobHash = withBlobHash;
      ASSERT_TRUE(PutItem(*c, "ns", key, content, o));
      Peer::CommitPending(*c);
    };
    auto transactions = [&] { return Peer::Db(*c).Stats().TxN; };
    // The content and blob hash a read finds, and the read transactions it
    // took.
    struct Seen {
      std::optional<std::string> content;
      uint64_t blobHash = 0;
      int64_t transactions = 0;
    };
    auto read = [&]() {
      Seen s;
      const int64_t before = transactions();
      auto f = c->Open("ns", "item");
      s.transactions = transactions() - before;
      if (!f) return s;
      s.blobHash = *(*f)->BlobHash();
      auto body = ReadAllAndClose(**f);
      if (body) s.content = *body;
      return s;
    };
    put("item", "first", 1);
    Seen first = read();
    EXPECT_EQ(first.content, "first");
    EXPECT_EQ(first.blobHash, BlobHashOf("first"));
    EXPECT_EQ(first.transactions, 0);
    // As a file written before blob hashes were kept with it.
    const std::string committed = Peer::PathsOf(*c).committedPath("ns", "item");
    ASSERT_EQ(::removexattr(committed.c_str(), kBlobHashAttribute), 0);
    Seen unkept = read();
    EXPECT_EQ(unkept.blobHash, BlobHashOf("first"));
    EXPECT_GT(unkept.transactions, 0);
    Seen again = read();
    EXPECT_EQ(again.content, "first");
    EXPECT_EQ(again.blobHash, BlobHashOf("first"));
    EXPECT_EQ(again.transactions, 0);
    for (int i = 0; i < 20; ++i) put("other" + std::to_string(i), "o", 1);
    Seen afterOthers = read();
    EXPECT_EQ(afterOthers.blobHash, BlobHashOf("first"));
    EXPECT_EQ(afterOthers.transactions, 0);

    struct Change {
      std::string name;
      std::function<void()> make;
      std::optional<std::string> content;
      uint64_t blobHash;
    };
    const std::vector<Change> changes = {
        {"newer version", [&] { put("item", "second", 2); }, "second", BlobHashOf("second")},
        {"deleted",
         [&] {
           ASSERT_TRUE(c->Delete("ns", "item", 0));
           Peer::CommitPending(*c);
         },
         std::nullopt, 0},
        {"stored again", [&] { put("item", "third", 3); }, "third", BlobHashOf("third")},
        {"without a blob hash", [&] { put("item", "fourth", 4, false); }, "fourth", 0},
    };
    for (const Change& ch : changes) {
      SCOPED_TRACE(ch.name);
      ASSERT_NO_FATAL_FAILURE(read());  // kept at the version before the change
      ch.make();
      Seen seen = read();
      EXPECT_EQ(seen.content, ch.content);
      EXPECT_EQ(seen.blobHash, ch.blobHash);
    }
  }
}

}  // namespace
}  // namespace spedra::mcache
