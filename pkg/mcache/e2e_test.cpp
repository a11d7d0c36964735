#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/load_util_test.h"
#include "pkg/mcache/store_fixture_test.h"
#include "tests/cairncheck/checker.h"

extern char** environ;

namespace spedra::mcache {
namespace {

class EndToEndTest : public StoreFixture, public ::testing::WithParamInterface<int64_t> {};

TEST_P(EndToEndTest, MixedLoadKeepsStoreConsistent) {
  Config cfg = BaseConfig();
  cfg.MaxPending = GetParam();
  auto c = OpenStore(cfg);
  LoadTotals totals;
  {
    WorkerThread worker(c);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back(
          [&, i] { RunLoad(*c, totals, 1000 + static_cast<uint64_t>(i), GetParam() < 1 ? 100 : 250); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(totals.faults.load(), 0) << totals.first_fault;
  // A reader always gets the blob hash of the version it reads.
  EXPECT_EQ(totals.hash_races.load(), 0);
  EXPECT_GT(totals.puts.load(), 0);
  EXPECT_GT(totals.gets.load(), 0);
  // The store's own counters are the sums of what the callers did.
  EXPECT_EQ(Peer::MetricsOf(*c).BytesIn->Read(), static_cast<double>(totals.bytes_written.load()));
  EXPECT_EQ(Peer::MetricsOf(*c).BytesOut->Read(), static_cast<double>(totals.bytes_read.load()));
  EXPECT_EQ(Peer::MetricsOf(*c).Hits->Read(), static_cast<double>(totals.gets.load()));
  EXPECT_EQ(Peer::MetricsOf(*c).Misses->Read(), static_cast<double>(totals.misses.load()));

  auto reopened = Reopen();
  ASSERT_TRUE(reopened);
  const int64_t items = ExpectStoreInvariants(*reopened);
  EXPECT_GT(items, 0);
  Peer::TrackingOf(*reopened).cairnUpdateMetrics();
  EXPECT_EQ(Peer::FilesStored(*reopened).Read(), static_cast<double>(items));
  // Every item reads back whole.
  auto keys = reopened->CairnCacheKeysByLeastEvictable();
  while (auto ck = keys.Values().Recv()) {
    auto [ns, key] = NamespaceKeyFromCairnCacheKey(*ck);
    auto f = reopened->Open(ns, key);
    ASSERT_TRUE(f) << ns << "/" << key;
    const uint64_t bh = *(*f)->BlobHash();
    auto data = ReadAllAndClose(**f);
    ASSERT_TRUE(data);
    EXPECT_EQ(BlobHashOf(*data), bh) << ns << "/" << key;
  }
}

std::string MaxPendingName(const ::testing::TestParamInfo<int64_t>& p) {
  return p.param < 1 ? std::string("Immediate") : "MaxPending" + std::to_string(p.param);
}

INSTANTIATE_TEST_SUITE_P(MaxPending, EndToEndTest, ::testing::Values(1, 3, 100, 0), MaxPendingName);

// A process using the store under load is killed at a random moment; the
// store it leaves behind opens with every invariant intact.
class CrashTest : public StoreFixture {
 protected:
  // Runs the helper with `args` until it says it is ready, lets it work
  // for 100 ms plus a random part of `spread_ms`, and kills it.
  void RunAndKill(std::vector<std::string> args, std::mt19937_64& rng, uint64_t spread_ms) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string helper = MCACHE_CRASH_HELPER;
    std::vector<char*> argv = {helper.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char ready[6] = {};
    const ssize_t n = ::read(out[0], ready, 5);
    ::close(out[0]);
    if (n != 5) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "helper did not start";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % spread_ms));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended by itself: " << status;
  }
};

TEST_F(CrashTest, SigkillUnderLoadThenRestart) {
  std::mt19937_64 rng(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    const std::string max_pending = std::to_string(std::vector<int>{100, 3, 0, 1, 100, 0}[round]);
    RunAndKill({dir_, max_pending}, rng, 700);
    if (HasFatalFailure()) return;

    auto c = OpenStore();
    ASSERT_TRUE(c);
    ExpectStoreInvariants(*c);
    if (HasFailure()) return;
    ASSERT_TRUE(c->Cleanup());
    cache_.reset();
  }
}

// Items are overwritten again and again, and the process is killed at a
// random moment: after the restart every item holds the version it last had
// committed, or a newer one, never nothing and never an older one.
TEST_F(CrashTest, SigkillDuringOverwritesKeepsTheCommittedVersion) {
  std::mt19937_64 rng(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string max_pending = std::to_string(std::vector<int>{100, 8, 1, 0}[round % 4]);
    const std::string dir = dir_ + "/round" + std::to_string(round);
    const std::string report = dir_ + "/report" + std::to_string(round);
    std::filesystem::create_directory(dir);
    RunAndKill({"--overwrites", dir, max_pending, report}, rng, 900);
    if (HasFatalFailure()) return;

    // The last version of each key that the helper saw committed.
    std::map<std::string, int64_t> committed;
    {
      std::ifstream in(report);
      std::string key;
      int64_t v = 0;
      while (in >> key >> v) committed[key] = std::max(committed[key], v);
    }
    ASSERT_EQ(committed.size(), static_cast<size_t>(kOverwriteKeys));
    Config cfg = BaseConfig();
    cfg.Dir = dir;
    auto c = OpenStore(cfg);
    ASSERT_TRUE(c);
    EXPECT_EQ(ExpectStoreInvariants(*c), kOverwriteKeys);
    for (const auto& [key, v] : committed) {
      auto got = GetItem(*c, "ns", key);
      ASSERT_TRUE(got) << key << " lost its committed version " << v << ": " << got.error().Message();
      const int64_t found = OverwriteVersion(key, *got);
      EXPECT_GE(found, v) << key << " holds no version at least as new as its committed one";
    }
    EXPECT_EQ(CountLogLines("dropped items that an interrupted batch left inconsistent"), 0);
    if (HasFailure()) return;
    ASSERT_TRUE(c->Cleanup());
    cache_.reset();
  }
}

// Puts arrive far faster than the store commits them, and the process is
// killed: of the puts it answered, only those within the backlog's bounds
// (a count, and the last seconds before the kill) may be gone, and the
// database comes out sound.
TEST_F(CrashTest, SigkillDuringABurstLosesOnlyTheBoundedBacklog) {
  std::mt19937_64 rng(std::random_device{}());
  const StoreLimits limits = BurstLimits();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string dir = dir_ + "/round" + std::to_string(round);
    const std::string report = dir_ + "/report" + std::to_string(round);
    std::filesystem::create_directory(dir);
    RunAndKill({"--burst", dir, report}, rng, 1500);
    if (HasFatalFailure()) return;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t killed_by = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;

    std::map<std::string, int64_t> answered;
    {
      std::ifstream in(report);
      std::string key;
      int64_t at = 0;
      while (in >> key >> at) answered[key] = at;
    }
    // More puts were answered than the backlog may hold: the bound, not
    // the load, is what is tested.
    ASSERT_GT(static_cast<int64_t>(answered.size()), limits.MaxUncommitted);
    Config cfg = BaseConfig();
    cfg.Dir = dir;
    auto c = OpenStore(cfg);
    ASSERT_TRUE(c);
    ExpectStoreInvariants(*c);
    int64_t lost = 0;
    const int64_t age = std::chrono::nanoseconds(limits.MaxUncommittedAge).count();
    // The kill came before `killed_by`; a second for the scheduler.
    const int64_t oldest_losable = killed_by - age - int64_t{1000000000};
    for (const auto& [key, at] : answered) {
      auto got = GetItem(*c, "ns", key);
      if (got) {
        EXPECT_EQ(*got, BurstContent(key));
        continue;
      }
      ++lost;
      EXPECT_GE(at, oldest_losable) << key << " was answered " << (killed_by - at) / 1000000 << " ms before the kill";
    }
    EXPECT_LE(lost, limits.MaxUncommitted);
    if (HasFailure()) return;
    ASSERT_TRUE(c->Cleanup());
    cache_.reset();
    for (const auto& p : cairncheck::CheckFile(dir + "/cachedb/cairn.db")) ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace spedra::mcache
