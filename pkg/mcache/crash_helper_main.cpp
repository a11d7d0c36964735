// Child processes of the store's tests.
//   mcache_crash_helper DIR MAX_PENDING   puts a store under load until it
//       is killed (the crash test); writes "ready" on stdout once the load
//       runs.
//   mcache_crash_helper --overwrites DIR MAX_PENDING REPORT   overwrites a
//       fixed set of items until it is killed, after committing a first
//       version of each; appends "key version" to REPORT for every version
//       it has seen committed; writes "ready" once the load runs.
//   mcache_crash_helper --burst DIR REPORT   puts new items from many threads
//       faster than its store (with small batch and backlog bounds and
//       slow syncs) commits them, until it is killed; appends "key
//       monotonic-nanoseconds" to REPORT for every put that was answered;
//       writes "ready" once commits have made room and the backlog is full
//       again.
//   mcache_crash_helper --thread-limit   uses a store in a process that may
//       not start another thread (RLIMIT_NPROC 1); exits 0 when the store
//       reported that as errors and kept working.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "herdly/signal.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/items_util_test.h"
#include "pkg/mcache/load_util_test.h"
#include "pkg/mcache/test_peer_test.h"

namespace {

using namespace spedra;

mcache::Config BaseConfig(const std::string& dir, int64_t max_pending) {
  mcache::Config cfg;
  cfg.Instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
  cfg.OrgID = "org";
  cfg.Dir = dir;
  cfg.DirSplit = 2;
  cfg.MaxPending = max_pending;
  cfg.MinFreeBytes = -1;
  cfg.EvictUntilFreeBytes = -1;
  cfg.MonitorInterval = mtime::Minute;
  return cfg;
}

int UnderLoad(const char* dir, const char* max_pending) {
  auto c = mcache::Cache::New(BaseConfig(dir, std::atoll(max_pending)));
  if (!c) {
    std::fprintf(stderr, "New: %s\n", c.error().Message().c_str());
    return 1;
  }
  auto queue = herdly::NewSignalQueue(1);
  // The worker loop always ends with success.
  std::thread worker([&] { (void)(*c)->Run(herdly::SignalReceiver(queue)); });
  mcache::LoadTotals totals;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { mcache::RunLoad(**c, totals, static_cast<uint64_t>(getpid()) * 100 + i, -1); });
  }
  // Some load first, so the kill finds work in flight.
  while (totals.puts.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (::write(STDOUT_FILENO, "ready", 5) != 5) return 1;
  for (auto& t : threads) t.join();
  return 3;
}

int Overwrites(const char* dir, const char* max_pending, const char* report) {
  auto c = mcache::Cache::New(BaseConfig(dir, std::atoll(max_pending)));
  if (!c) {
    std::fprintf(stderr, "New: %s\n", c.error().Message().c_str());
    return 1;
  }
  const int out = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  // Versions by blob hash, to name what a commit recorded.
  std::mutex mu;
  std::map<uint64_t, std::pair<std::string, int64_t>> versions;
  auto wrote = [&](const std::string& key, int64_t v) {
    std::lock_guard lock(mu);
    versions[mcache::BlobHashOf(mcache::OverwriteContent(key, v))] = {key, v};
  };
  std::vector<std::atomic<int64_t>> next(mcache::kOverwriteKeys);
  for (int i = 0; i < mcache::kOverwriteKeys; ++i) {
    const std::string key = mcache::OverwriteKey(i);
    wrote(key, 0);
    mcache::PutOptions o;
    o.creation = mcache::OverwriteCreation(0);
    if (!mcache::PutItem(**c, "ns", key, mcache::OverwriteContent(key, 0), o)) return 1;
  }
  if (!mcache::CacheTestPeer::CommitPending(**c)) return 1;
  std::thread reporter([&] {
    for (;;) {
      auto ck = (*c)->CommittedChan()->Recv();
      if (!ck) return;
      auto [ns, key] = mcache::NamespaceKeyFromCairnCacheKey(*ck);
      auto rec = mcache::CacheTestPeer::CairnEntry(**c, ns, key);
      if (!rec || !*rec) continue;
      std::string line;
      {
        std::lock_guard lock(mu);
        auto it = versions.find((**rec).BlobHash);
        if (it == versions.end()) continue;
        line = fmt::format("{} {}\n", it->second.first, it->second.second);
      }
      // Written through at once: a kill keeps what the kernel has.
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    }
  });
  for (int i = 0; i < mcache::kOverwriteKeys; ++i) {
    std::string line = fmt::format("{} 0\n", mcache::OverwriteKey(i));
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  auto queue = herdly::NewSignalQueue(1);
  // The worker loop always ends with success.
  std::thread worker([&] { (void)(*c)->Run(herdly::SignalReceiver(queue)); });
  std::atomic<int64_t> puts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(getpid()) * 100 + static_cast<uint64_t>(t));
      for (;;) {
        const int i = static_cast<int>(rng() % mcache::kOverwriteKeys);
        const std::string key = mcache::OverwriteKey(i);
        const int64_t v = ++next[static_cast<size_t>(i)];
        wrote(key, v);
        mcache::PutOptions o;
        o.digest = rng() % 2 == 0;
        o.creation = mcache::OverwriteCreation(v);
        // Refused when a newer version got there first.
        (void)mcache::PutItem(**c, "ns", key, mcache::OverwriteContent(key, v), o);
        ++puts;
      }
    });
  }
  while (puts.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (::write(STDOUT_FILENO, "ready", 5) != 5) return 1;
  for (auto& t : threads) t.join();
  return 3;
}

int Burst(const char* dir, const char* report) {
  mcache::Config cfg = BaseConfig(dir, 100);
  cfg.Limits = mcache::BurstLimits();
  auto c = mcache::Cache::New(cfg);
  if (!c) {
    std::fprintf(stderr, "New: %s\n", c.error().Message().c_str());
    return 1;
  }
  // Every batch pays a slow sync: puts outrun the commits.
  auto& sync = mcache::CacheTestPeer::SyncCommitted(**c);
  sync = [inner = sync](const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
    std::this_thread::sleep_for(mcache::kBurstSyncDelay);
    return inner(files, dirs);
  };
  const int out = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  auto queue = herdly::NewSignalQueue(1);
  // The worker loop always ends with success.
  std::thread worker([&] { (void)(*c)->Run(herdly::SignalReceiver(queue)); });
  std::atomic<int64_t> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = 0;; ++i) {
        const std::string key = fmt::format("t{}-{}", t, i);
        if (!mcache::PutItem(**c, "ns", key, mcache::BurstContent(key))) continue;
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        const std::string line = fmt::format("{} {}\n", key, int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
        // Written through at once: a kill keeps what the kernel has.
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        ++answered;
      }
    });
  }
  // Ready once commits have made room at least once and the backlog is
  // still full.
  while (answered.load() < cfg.Limits.MaxUncommitted + 2 * cfg.Limits.MaxBatchEntries ||
         mcache::CacheTestPeer::Uncommitted(**c) < cfg.Limits.MaxUncommitted / 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (::write(STDOUT_FILENO, "ready", 5) != 5) return 1;
  for (auto& t : threads) t.join();
  return 3;
}

// Exit codes: 0 as expected; 10 and up name the step that went wrong.
int ThreadLimit() {
  // Root ignores RLIMIT_NPROC: run as an account with no other processes.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  char tmpl[] = "/tmp/mcache_threads.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 11;
  const std::string dir = tmpl;
  int rc = [&] {
    auto c = mcache::Cache::New(BaseConfig(dir, 100));
    if (!c) return 12;
    if (!mcache::PutItem(**c, "ns", "k", "value")) return 13;
    mcache::CacheTestPeer::CommitPending(**c);
    rlimit lim{1, 1};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) return 14;
    // A listing whose feeder cannot start ends with the failure.
    auto names = (*c)->Namespaces("", 10);
    if (names.Values().Recv()) return 15;
    auto err = names.Errors().Recv();
    if (!err || err->Message() != "start thread: resource temporarily unavailable") return 16;
    // The store goes on working without threads.
    if (mcache::GetItem(**c, "ns", "k").value_or("") != "value") return 17;
    if (!(*c)->Cleanup()) return 18;
    return 0;
  }();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Without the exit handlers: a leak checker run at exit needs a thread
  // of its own, which this process may not start.
  std::fflush(nullptr);
  _exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--thread-limit") == 0) return ThreadLimit();
  if (argc == 3) return UnderLoad(argv[1], argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--overwrites") == 0) return Overwrites(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "--burst") == 0) return Burst(argv[2], argv[3]);
  std::fprintf(
      stderr, "usage: %s DIR MAX_PENDING | --overwrites DIR MAX_PENDING REPORT | --burst DIR REPORT | --thread-limit\n",
      argv[0]);
  return 2;
}
