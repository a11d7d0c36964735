// A full disk loses nothing that was acknowledged, and one put cannot make
// room for itself by emptying the cache. Each case runs through the store's
// seams (file operations, sync, reservation, disk usage) and, where the
// machine allows it, on a real small ext4 file system that fills up.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/store_fixture_test.h"
#include "tests/smallfs/small_fs.h"

namespace spedra::mcache {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

constexpr int kItems = 99;

std::string Key(int i) { return "item" + std::to_string(i); }
std::string Content(int i, int version = 0) {
  return std::string(1000 + static_cast<size_t>(i), static_cast<char>('a' + (i + version) % 26)) +
         std::to_string(version);
}

template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool InCommittedLayer(Cache& c, std::string_view ns, std::string_view key) {
  return std::filesystem::exists(Peer::PathsOf(c).committedPath(ns, key));
}

int PendingFiles(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/cachedbpending", ec)) {
    n += e.is_regular_file();
  }
  return n;
}

class FullDiskTest : public StoreFixture {
 protected:
  void PutAll(Cache& c, int version = 0) {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(PutItem(c, "ns", Key(i), Content(i, version))) << i;
  }
  void ExpectAllReadable(Cache& c, int version = 0) {
    for (int i = 0; i < kItems; ++i) {
      auto got = GetItem(c, "ns", Key(i));
      ASSERT_TRUE(got) << Key(i) << ": " << got.error().Message();
      EXPECT_EQ(*got, Content(i, version)) << Key(i);
    }
  }
  void ExpectAllCommitted(Cache& c, int version = 0) {
    for (int i = 0; i < kItems; ++i) {
      auto rec = Record(c, "ns", Key(i));
      ASSERT_TRUE(rec) << Key(i);
      EXPECT_EQ(rec->BlobHash, BlobHashOf(Content(i, version))) << Key(i);
    }
  }
};

// No directory can be made in the committed layer: every entry of the batch
// fails before its first change. The puts stay readable, the batch asks for
// space and is committed once there is some.
TEST_F(FullDiskTest, NoSpaceForDirectoriesKeepsTheBatchPending) {
  auto c = OpenStore();
  PutAll(*c);
  std::atomic<bool> full{true};
  auto real_mkdir = Peer::OpsOf(*c).osMkdirAll;
  Peer::OpsOf(*c).osMkdirAll = [&, real_mkdir](const std::string& p, uint32_t mode) -> merrors::Status {
    if (full && p.find("/cachedb/") != std::string::npos) return merrors::Fail(merrors::Error::Os("mkdir", p, ENOSPC));
    return real_mkdir(p, mode);
  };
  EXPECT_FALSE(Peer::CommitPending(*c));
  EXPECT_EQ(Peer::PendingCount(*c), kItems);
  EXPECT_EQ(CountLogLines("dropped items"), 0);
  ASSERT_GE(Peer::EvictChan(*c).Size(), 1u);
  ExpectAllReadable(*c);
  EXPECT_EQ(PendingFiles(dir_), kItems);

  full = false;
  EXPECT_TRUE(Peer::CommitPending(*c));
  EXPECT_EQ(Peer::PendingCount(*c), 0);
  ExpectAllCommitted(*c);
  EXPECT_EQ(ExpectStoreInvariants(*c), kItems);
  c = Reopen();
  ExpectAllReadable(*c);
}

// The batch's files are moved, then its transaction fails (here the sync
// before the commit; on a real disk the engine's page writes): the files go
// back into the pending layer and every entry waits for the retry, the
// items it replaces and deletes included.
TEST_F(FullDiskTest, FailedTransactionMovesFilesBackAndRetries) {
  auto c = OpenStore();
  PutAll(*c);
  ASSERT_TRUE(PutItem(*c, "ns", "doomed", "to be deleted"));
  ASSERT_TRUE(Peer::CommitPending(*c));
  // New versions of every item, and a delete, in one batch.
  PutAll(*c, 1);
  ASSERT_TRUE(c->Delete("ns", "doomed", 255));
  std::atomic<int> failures{0};
  std::atomic<bool> full{true};
  SyncCommittedFunc real = Peer::SyncCommitted(*c);
  Peer::SyncCommitted(*c) = [&, real](const std::vector<std::string>& f, const std::vector<std::string>& d) {
    if (full) {
      ++failures;
      return merrors::Status(merrors::Fail(merrors::Error::Os("fdatasync", "batch", EIO)));
    }
    return real(f, d);
  };
  EXPECT_FALSE(Peer::CommitPending(*c));
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(CountLogLines("batch kept pending after a failed commit"), 1);
  EXPECT_EQ(CountLogLines("dropped items"), 0);
  ExpectAllReadable(*c, 1);
  EXPECT_FALSE(GetItem(*c, "ns", "doomed"));
  for (int i = 0; i < kItems; ++i) {
    auto f = c->Open("ns", Key(i));
    ASSERT_TRUE(f);
    EXPECT_EQ(*(*f)->BlobHash(), BlobHashOf(Content(i, 1)));
    (void)ReadAllAndClose(**f);
  }

  // The worker tries again with a growing back-off until space returns.
  WorkerThread worker(c);
  Peer::SignalCommit(*c);
  ASSERT_TRUE(Eventually([&] { return failures.load() >= 3; }));
  full = false;
  // A retry that was past its sync when space returned fails once more:
  // the pending map is empty while it runs, so the wait is for the new
  // version's record (the batch commits all or nothing).
  ASSERT_TRUE(Eventually([&] {
    auto rec = Record(*c, "ns", Key(0));
    return Peer::PendingCount(*c) == 0 && rec && rec->BlobHash == BlobHashOf(Content(0, 1));
  }));
  worker.Stop();
  ExpectAllCommitted(*c, 1);
  EXPECT_FALSE(Record(*c, "ns", "doomed"));
  EXPECT_EQ(ExpectStoreInvariants(*c), kItems);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/cachedb.intent"), 0u);
}

// A store that stops while its batch cannot be committed (the last batch of
// its shutdown fails too) leaves the entries in the pending layer and their
// records in the intent log: the next start completes them.
TEST_F(FullDiskTest, EntriesLeftPendingAtShutdownAreCompletedAtTheNextStart) {
  auto c = OpenStore();
  ASSERT_TRUE(PutItem(*c, "ns", "replaced", "old version"));
  ASSERT_TRUE(Peer::CommitPending(*c));
  PutAll(*c);
  ASSERT_TRUE(PutItem(*c, "ns", "replaced", "new version"));
  Peer::SyncCommitted(*c) = [](const std::vector<std::string>&, const std::vector<std::string>&) {
    return merrors::Status(merrors::Fail(merrors::Error::Os("fdatasync", "batch", ENOSPC)));
  };
  EXPECT_FALSE(Peer::CommitPending(*c));
  ASSERT_TRUE(c->Cleanup());
  EXPECT_GE(CountLogLines("batch kept pending after a failed commit"), 2);
  cache_.reset();
  c.reset();

  c = OpenStore();
  ExpectAllReadable(*c);
  ExpectAllCommitted(*c);
  EXPECT_EQ(GetItem(*c, "ns", "replaced").value_or(""), "new version");
  EXPECT_EQ(CountLogLines("completed the writes of an interrupted batch"), 1);
  EXPECT_EQ(CountLogLines("dropped items"), 0);
  EXPECT_EQ(ExpectStoreInvariants(*c), kItems + 1);
}

// An entry that is itself invalid is dropped; a passing failure of another
// entry of the same batch keeps only that one pending.
TEST_F(FullDiskTest, OnlyTheFailingEntriesWait) {
  auto c = OpenStore();
  ASSERT_TRUE(PutItem(*c, "ns", "fine", "fine"));
  ASSERT_TRUE(PutItem(*c, "nospace", "k", "waits"));
  auto real_mkdir = Peer::OpsOf(*c).osMkdirAll;
  std::atomic<bool> full{true};
  const std::string blocked = Peer::PathsOf(*c).NamespaceDir(kCommittedLayer, "nospace");
  Peer::OpsOf(*c).osMkdirAll = [&, real_mkdir](const std::string& p, uint32_t mode) -> merrors::Status {
    if (full && p.rfind(blocked, 0) == 0) return merrors::Fail(merrors::Error::Os("mkdir", p, EDQUOT));
    return real_mkdir(p, mode);
  };
  EXPECT_FALSE(Peer::CommitPending(*c));
  EXPECT_TRUE(Record(*c, "ns", "fine"));
  EXPECT_FALSE(Record(*c, "nospace", "k"));
  EXPECT_EQ(GetItem(*c, "nospace", "k").value_or(""), "waits");
  EXPECT_EQ(Peer::PendingCount(*c), 1);
  full = false;
  EXPECT_TRUE(Peer::CommitPending(*c));
  EXPECT_TRUE(Record(*c, "nospace", "k"));
  EXPECT_EQ(ExpectStoreInvariants(*c), 2);
}

// A batch kept for a passing failure asks for an eviction pass only when
// more free space may mend it.
TEST_F(FullDiskTest, OnlyFailuresThatMayBeForSpaceAskForEviction) {
  struct Case {
    int err;
    bool evicts;
  };
  for (const Case tc : {Case{ENOSPC, true}, Case{EIO, true}, Case{EMFILE, false}, Case{ENOMEM, false}}) {
    SCOPED_TRACE(tc.err);
    auto c = OpenStore();
    ASSERT_TRUE(PutItem(*c, "ns", "k", "waits"));
    std::atomic<bool> failing{true};
    auto real_mkdir = Peer::OpsOf(*c).osMkdirAll;
    Peer::OpsOf(*c).osMkdirAll = [&, real_mkdir](const std::string& p, uint32_t mode) -> merrors::Status {
      if (failing && p.find("/cachedb/") != std::string::npos) {
        return merrors::Fail(merrors::Error::Os("mkdir", p, tc.err));
      }
      return real_mkdir(p, mode);
    };
    EXPECT_FALSE(Peer::CommitPending(*c));
    EXPECT_EQ(Peer::PendingCount(*c), 1);
    EXPECT_EQ(Peer::EvictChan(*c).Size(), tc.evicts ? 1u : 0u);
    failing = false;
    EXPECT_TRUE(Peer::CommitPending(*c));
    EXPECT_EQ(ExpectStoreInvariants(*c), 1);
    TearDown();
    SetUp();
  }
}

// Immediate mode: the write that cannot be committed at its close waits in
// the pending layer for the worker instead of vanishing.
TEST_F(FullDiskTest, ImmediateModeQueuesWhatCannotBeCommittedNow) {
  Config cfg = BaseConfig();
  cfg.MaxPending = 0;
  auto c = OpenStore(cfg);
  std::atomic<bool> full{true};
  SyncCommittedFunc real = Peer::SyncCommitted(*c);
  Peer::SyncCommitted(*c) = [&, real](const std::vector<std::string>& f, const std::vector<std::string>& d) {
    if (full) return merrors::Status(merrors::Fail(merrors::Error::Os("fdatasync", "batch", ENOSPC)));
    return real(f, d);
  };
  ASSERT_TRUE(PutItem(*c, "ns", "k", "immediate"));
  EXPECT_FALSE(Record(*c, "ns", "k"));
  EXPECT_EQ(GetItem(*c, "ns", "k").value_or(""), "immediate");
  auto f = c->Open("ns", "k");
  ASSERT_TRUE(f);
  EXPECT_EQ(*(*f)->BlobHash(), BlobHashOf("immediate"));
  (void)ReadAllAndClose(**f);
  // It asked for an eviction pass; there is nothing to evict here, and a
  // pass would hide whether the retry committed the item.
  EXPECT_GE(Peer::EvictChan(*c).Size(), 1u);
  while (Peer::EvictChan(*c).TryRecv()) {
  }
  full = false;
  WorkerThread worker(c);
  ASSERT_TRUE(Eventually([&] { return Peer::PendingCount(*c) == 0; }));
  worker.Stop();
  EXPECT_EQ(ExpectStoreInvariants(*c), 1);
}

// --- One put declaring a huge size -----------------------------------------------

// A simulated disk of 200 MB whose free space is what the committed items
// leave; a reservation beyond it fails as fallocate does.
class SimulatedDisk {
 public:
  static constexpr uint64_t kTotal = 200'000'000;
  explicit SimulatedDisk(Cache& c) : cache_(c) {}
  uint64_t Used() {
    int64_t bytes = 0;
    (void)Peer::Db(cache_).View([&](cairn::Tx& tx) -> merrors::Status {
      auto v = Peer::TrackingOf(cache_).cairnGetMetaInt64(tx, metaBytesKey);
      if (v) bytes = *v;
      return {};
    });
    return static_cast<uint64_t>(bytes);
  }
  void Install() {
    Peer::Preallocate(cache_) = [this](mio::OsFile& f, int64_t size) -> merrors::Status {
      const uint64_t used = Used();
      if (used + static_cast<uint64_t>(size) > kTotal) {
        return merrors::Fail(merrors::Error::Os("fallocate", f.Name(), ENOSPC));
      }
      largest_ = std::max<uint64_t>(largest_.load(), static_cast<uint64_t>(size));
      return merrors::Status{};
    };
  }
  uint64_t largest() const { return largest_.load(); }

 private:
  Cache& cache_;
  std::atomic<uint64_t> largest_{0};
};

// 100 items of 1 MiB, then a put that declares 150,000,000 bytes and sends
// one: it is refused at its close, and the 100 items are all still there.
TEST_F(FullDiskTest, DeclaredSizeAloneEvictsNothing) {
  Config cfg = BaseConfig();
  cfg.diskUsage = [](const std::string&) -> merrors::Result<DiskUsage> {
    return DiskUsage{SimulatedDisk::kTotal, SimulatedDisk::kTotal / 2, SimulatedDisk::kTotal / 2, 50};
  };
  auto c = OpenStore(cfg);
  Peer::NewFileRetryDelay(*c) = mtime::Millisecond * 5;
  SimulatedDisk disk(*c);
  disk.Install();
  WorkerThread worker(c);
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), mib)) << i;
  ASSERT_TRUE(Peer::CommitPending(*c));

  auto f = c->Create("ns", "huge", {}, {}, 0, 0, 150'000'000, nullptr, nullptr, 0);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write(std::span<const char>("x", 1)));
  auto closed = (*f)->Close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Message().find("expected size mismatch 150000000 != 1"), std::string::npos);
  EXPECT_LE(disk.largest(), static_cast<uint64_t>(kReservationStep));
  worker.Stop();
  EXPECT_EQ(Peer::FilesEvicted(*c).Read(), 0);
  EXPECT_EQ(ExpectStoreInvariants(*c), 100);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Record(*c, "ns", Key(i))) << i;
  // What the failed put reserved went with its temporary file.
  EXPECT_EQ(PendingFiles(dir_), 0);

  // A size no eviction could ever make room for is refused at once.
  auto too_big = c->Create("ns", "huger", {}, {}, 0, 0, 300'000'000, nullptr, nullptr, 0);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().Message().find("exceeds the disk's total size"), std::string::npos);
  EXPECT_EQ(Peer::EvictChan(*c).Size(), 0u);
}

// A large item gets its space step by step as its data arrives; on a disk
// that runs out midway, each step asks for no more than it needs.
TEST_F(FullDiskTest, LargeItemReservesStepByStepAndAsksForWhatItNeeds) {
  auto c = OpenStore();
  Peer::NewFileRetryDelay(*c) = mtime::Millisecond * 5;
  std::vector<int64_t> reservations;
  std::atomic<int64_t> limit{INT64_MAX};
  Peer::Preallocate(*c) = [&](mio::OsFile& f, int64_t size) -> merrors::Status {
    reservations.push_back(size);
    if (size > limit.load()) return merrors::Fail(merrors::Error::Os("fallocate", f.Name(), ENOSPC));
    return merrors::Status{};
  };
  const int64_t size = 3 * kReservationStep + 5;
  auto f = c->Create("ns", "large", {}, {}, 0, 0, size, nullptr, nullptr, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(reservations, std::vector<int64_t>{kReservationStep});
  const std::string piece(1 << 20, 'p');
  int64_t written = 0;
  limit = 2 * kReservationStep;
  merrors::Status failed;
  while (written < size) {
    const auto n = static_cast<size_t>(std::min<int64_t>(size - written, static_cast<int64_t>(piece.size())));
    auto w = (*f)->Write(std::span<const char>(piece.data(), n));
    if (!w) {
      failed = merrors::Fail(w.error());
      break;
    }
    written += static_cast<int64_t>(*w);
  }
  // The third step found no space, nor did the piece that arrived: ten
  // tries, each asking for room for that piece (ten times it, as for a
  // small item), never for the step.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().ErrnoValue(), ENOSPC);
  EXPECT_EQ(written, 2 * kReservationStep);
  EXPECT_EQ(Peer::EvictChan(*c).Size(), 10u);
  while (auto v = Peer::EvictChan(*c).TryRecv()) EXPECT_EQ(*v, uint64_t{10} << 20);
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(PendingFiles(dir_), 0);

  // Once there is space the same item goes through.
  limit = INT64_MAX;
  reservations.clear();
  const std::string content(static_cast<size_t>(size), 'c');
  ASSERT_TRUE(PutItem(*c, "ns", "large", content));
  // The whole rest at once: the data is there.
  EXPECT_EQ(reservations, (std::vector<int64_t>{kReservationStep, size}));
  ASSERT_TRUE(Peer::CommitPending(*c));
  EXPECT_EQ(std::filesystem::file_size(Peer::PathsOf(*c).committedPath("ns", "large")), static_cast<uint64_t>(size));
}

// A simulated disk whose free space is what the committed items and the
// writers' reservations leave, as a real file system counts them.
class ReservingDisk {
 public:
  static constexpr uint64_t kTotal = 200'000'000;
  explicit ReservingDisk(Cache& c) : disk_(c) {}
  uint64_t Reserved() {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t sum = 0;
    for (auto it = reserved_.begin(); it != reserved_.end();) {
      // A temporary file that is gone has given its space back.
      if (!std::filesystem::exists(it->first)) {
        it = reserved_.erase(it);
        continue;
      }
      sum += it->second;
      ++it;
    }
    return sum;
  }
  uint64_t Free() {
    const uint64_t taken = disk_.Used() + Reserved();
    return taken >= kTotal ? 0 : kTotal - taken;
  }
  void Install(Cache& c) {
    c.diskUsage = [this](const std::string&) -> merrors::Result<DiskUsage> {
      const uint64_t free = Free();
      return DiskUsage{kTotal, free, kTotal - free, 0};
    };
    Peer::Preallocate(c) = [this](mio::OsFile& f, int64_t size) -> merrors::Status {
      uint64_t had = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        had = reserved_[f.Name()];
      }
      if (static_cast<uint64_t>(size) > had && static_cast<uint64_t>(size) - had > Free()) {
        return merrors::Fail(merrors::Error::Os("fallocate", f.Name(), ENOSPC));
      }
      std::lock_guard<std::mutex> lock(mu_);
      reserved_[f.Name()] = std::max<uint64_t>(had, static_cast<uint64_t>(size));
      return merrors::Status{};
    };
  }

 private:
  SimulatedDisk disk_;
  std::mutex mu_;
  std::map<std::string, uint64_t> reserved_;
};

// One peer opens nine puts that each declare 60,000,000 bytes and send one:
// neither their reservations (which the disk cannot all hold) nor what
// they reserved and never wrote makes the store evict, with the thresholds
// on and the worker checking them.
void ExpectUnfinishedPutsEvictNothing(Cache& c, const std::function<void()>& betweenChecks) {
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PutItem(c, "ns", Key(i), mib)) << i;
  ASSERT_TRUE(Peer::CommitPending(c));
  std::vector<std::shared_ptr<File>> open;
  for (int i = 0; i < 9; ++i) {
    auto f = c.Create("ns", "declared" + std::to_string(i), {}, {}, 0, 0, 60'000'000, nullptr, nullptr, 0);
    ASSERT_TRUE(f) << f.error().Message();
    auto w = (*f)->Write(std::span<const char>("x", 1));
    ASSERT_TRUE(w) << i << ": " << w.error().Message();
    open.push_back(*f);
  }
  EXPECT_EQ(Peer::EvictChan(c).Size(), 0u);
  betweenChecks();
  EXPECT_EQ(Peer::FilesEvicted(c).Read(), 0);
  for (auto& f : open) EXPECT_FALSE(f->Close());
  betweenChecks();
  EXPECT_EQ(Peer::FilesEvicted(c).Read(), 0);
  EXPECT_EQ(Peer::UnusedReservation(c), 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Record(c, "ns", Key(i))) << i;
}

// Settings with only the free-bytes trigger and target on: 8 MiB and
// 16 MiB.
Config FreeFloorsOnly(Config cfg) {
  cfg.MinFreeBytes = 8 << 20;
  cfg.EvictUntilFreeBytes = 16 << 20;
  cfg.MinFreePercent = cfg.EvictUntilFreePercent = -1;
  cfg.MaxUsedBytes = cfg.MaxUsedPercent = -1;
  cfg.EvictUntilUsedBytes = cfg.EvictUntilUsedPercent = -1;
  return cfg;
}

EvictionWorker::Thresholds FloorsOf(int64_t minFree, int64_t evictUntilFree) {
  EvictionWorker::Thresholds t;
  t.minFreeBytes = minFree;
  t.evictUntilFreeBytes = evictUntilFree;
  return t;
}

TEST_F(FullDiskTest, UnfinishedPutsEvictNothing) {
  auto c = OpenStore();
  Peer::NewFileRetryDelay(*c) = mtime::Millisecond * 5;
  ReservingDisk disk(*c);
  disk.Install(*c);
  Peer::ThresholdsOf(*c) = FloorsOf(8 << 20, 16 << 20);
  ExpectUnfinishedPutsEvictNothing(*c, [&] { Peer::WorkerOf(*c).scheduledPass(); });
}

// A start on a disk that has filled up: the store evicts as it opens, down
// to its floor, which keeps room for the database's next growth step too.
TEST_F(FullDiskTest, OpeningOnAFullDiskEvictsDownToTheFloor) {
  auto c = OpenStore();
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), mib)) << i;
  ASSERT_TRUE(c->Cleanup());
  cache_.reset();
  c.reset();
  // The disk is full: what the items free as they go is all it has.
  Config cfg = FreeFloorsOnly(BaseConfig());
  const std::string committed = dir_ + "/cachedb";
  cfg.diskUsage = [committed](const std::string&) -> merrors::Result<DiskUsage> {
    uint64_t items = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(committed, ec)) {
      if (e.is_regular_file() && e.path().filename() != "cairn.db") items += e.file_size();
    }
    const uint64_t free = (60u << 20) - std::min<uint64_t>(items, 60u << 20);
    return DiskUsage{200'000'000, free, 200'000'000 - free, 0};
  };
  // Every item removed frees its size on the simulated disk.
  c = OpenStore(cfg);
  ASSERT_TRUE(c);
  const int64_t growth = cairn::DefaultAllocSize;
  // The open itself ran a pass: it freed the floor, the growth step and
  // nothing much beyond.
  const int64_t bytes = Peer::BytesEvicted(*c).Read();
  EXPECT_GE(bytes, (16 << 20) + growth - (1 << 20));
  EXPECT_LE(bytes, (16 << 20) + growth + (1 << 20));
  EXPECT_EQ(ExpectStoreInvariants(*c), 60 - Peer::FilesEvicted(*c).Read());
}

// --- On a real small file system -----------------------------------------------

class SmallDiskTest : public FullDiskTest {
 protected:
  void SetUp() override {
    auto fs = smallfs::SmallFileSystem::Make(200 << 20);
    if (!fs) GTEST_SKIP() << "no small file system here: " << fs.error().Message();
    fs_ = std::move(*fs);
    sink_ = std::make_shared<mlog::MemorySink>();
    dir_ = fs_->Dir() + "/cache";
    std::filesystem::create_directory(dir_);
  }
  void TearDown() override {
    if (fs_) (void)fs_->Unfill();
    if (cache_) (void)cache_->Cleanup();
    cache_.reset();
    fs_.reset();
  }
  Config RealDiskConfig() {
    Config cfg = BaseConfig();
    cfg.diskUsage = nullptr;
    return cfg;
  }
  std::unique_ptr<smallfs::SmallFileSystem> fs_;
};

TEST_F(SmallDiskTest, FullDiskAtCommitLosesNoAcknowledgedPut) {
  auto c = OpenStore(RealDiskConfig());
  PutAll(*c);
  ExpectAllReadable(*c);
  ASSERT_TRUE(fs_->Fill());
  EXPECT_FALSE(Peer::CommitPending(*c));
  ExpectAllReadable(*c);
  EXPECT_EQ(CountLogLines("dropped items"), 0);
  // The worker, with its back-off, commits them once space is back.
  WorkerThread worker(c);
  std::this_thread::sleep_for(300ms);
  ExpectAllReadable(*c);
  ASSERT_TRUE(fs_->Unfill());
  Peer::SignalCommit(*c);
  ASSERT_TRUE(Eventually([&] { return Peer::PendingCount(*c) == 0 && InCommittedLayer(*c, "ns", Key(0)); }));
  worker.Stop();
  ExpectAllCommitted(*c);
  EXPECT_EQ(ExpectStoreInvariants(*c), kItems);
  c = Reopen();
  ExpectAllReadable(*c);
}

TEST_F(SmallDiskTest, OnePutDeclaringAHugeSizeLeavesTheCache) {
  auto c = OpenStore(RealDiskConfig());
  Peer::NewFileRetryDelay(*c) = mtime::Millisecond * 20;
  WorkerThread worker(c);
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), mib)) << i;
  ASSERT_TRUE(Peer::CommitPending(*c));
  auto free_before = fs_->FreeBytes();
  ASSERT_TRUE(free_before);
  ASSERT_LT(*free_before, 150'000'000);

  auto f = c->Create("ns", "huge", {}, {}, 0, 0, 150'000'000, nullptr, nullptr, 0);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write(std::span<const char>("x", 1)));
  EXPECT_FALSE((*f)->Close());
  worker.Stop();
  EXPECT_EQ(Peer::FilesEvicted(*c).Read(), 0);
  EXPECT_EQ(ExpectStoreInvariants(*c), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(GetItem(*c, "ns", Key(i)).value_or(""), mib) << i;
  // What it reserved is free again.
  EXPECT_GE(*fs_->FreeBytes(), *free_before - (1 << 20));
}

TEST_F(SmallDiskTest, UnfinishedPutsEvictNothing) {
  auto c = OpenStore(FreeFloorsOnly(RealDiskConfig()));
  Peer::NewFileRetryDelay(*c) = mtime::Millisecond * 5;
  ExpectUnfinishedPutsEvictNothing(*c, [&] { Peer::WorkerOf(*c).scheduledPass(); });
}

// The disk filled up while the store was down: at the next open it evicts
// until its floor is free again, so that the rest of a start (the
// configuration's save, the log) finds space.
TEST_F(SmallDiskTest, OpeningOnAFullDiskMakesRoom) {
  auto c = OpenStore(RealDiskConfig());
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(PutItem(*c, "ns", Key(i), mib)) << i;
  ASSERT_TRUE(c->Cleanup());
  cache_.reset();
  c.reset();
  ASSERT_TRUE(fs_->Fill());
  ASSERT_EQ(*fs_->FreeBytes(), 0);
  c = OpenStore(FreeFloorsOnly(RealDiskConfig()));
  ASSERT_TRUE(c);
  EXPECT_GT(Peer::FilesEvicted(*c).Read(), 0);
  EXPECT_GE(*fs_->FreeBytes(), 16 << 20);
  EXPECT_EQ(ExpectStoreInvariants(*c), 80 - Peer::FilesEvicted(*c).Read());
}

}  // namespace
}  // namespace spedra::mcache
