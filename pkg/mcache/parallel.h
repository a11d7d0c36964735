// forEachParallel: runs fn(0) .. fn(n-1) on the calling thread and up to
// max_threads - 1 helper threads (one per `per_thread` items), for batch
// work whose items are independent file-system calls that the kernel
// lets run side by side. Returns when every call has returned. Helpers
// that cannot be started leave their share to the threads that run.
//
// Thread-safety: fn is called concurrently from several threads; it must
// only touch per-item state or synchronise itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "pkg/msync/thread.h"

namespace spedra::mcache {

template <typename Fn>
void forEachParallel(size_t n, size_t per_thread, size_t max_threads, Fn fn) {
  const size_t threads = std::min(max_threads, (n + per_thread - 1) / std::max<size_t>(per_thread, 1));
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    auto helper = msync::StartThread(run);
    if (!helper) break;  // no more threads now: the others do the work
    pool.push_back(std::move(*helper));
  }
  run();
  for (auto& t : pool) t.join();
}

}  // namespace spedra::mcache
