// Puts a store under load until it is killed: the crash test's child.
// Usage: mcache_crash_helper DIR MAX_PENDING. Writes "ready" on stdout once
// the load runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "herdly/signal.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/load_util_test.h"

int main(int argc, char** argv) {
  using namespace spedra;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR MAX_PENDING\n", argv[0]);
    return 2;
  }
  mcache::Config cfg;
  cfg.Instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {});
  cfg.OrgID = "org";
  cfg.Dir = argv[1];
  cfg.DirSplit = 2;
  cfg.MaxPending = std::atoll(argv[2]);
  cfg.MinFreeBytes = -1;
  cfg.EvictUntilFreeBytes = -1;
  cfg.MonitorInterval = mtime::Minute;
  auto c = mcache::Cache::New(cfg);
  if (!c) {
    std::fprintf(stderr, "New: %s\n", c.error().Message().c_str());
    return 1;
  }
  auto queue = herdly::NewSignalQueue(1);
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
