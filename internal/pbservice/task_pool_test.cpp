#include "internal/pbservice/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/mchan/chan.h"

namespace spedra::pbservice {
namespace {

// A task that waits for one started after it (a reader behind a writer)
// must not starve, however many are already blocked.
TEST(TaskPool, LaterTaskRunsWhileEarlierOnesBlock) {
  TaskPool pool;
  constexpr int kBlocked = 64;
  mchan::Event release;
  std::atomic<int> done{0};
  for (int i = 0; i < kBlocked; ++i) {
    pool.Run([&] {
      release.Wait();
      done.fetch_add(1);
    });
  }
  pool.Run([&] { release.Set(); });
  for (int i = 0; i < 1000 && done.load() < kBlocked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), kBlocked);
}

TEST(TaskPool, ReusesIdleThreadsAndRetiresThem) {
  // Long enough that a stalled test thread cannot see the worker retire
  // between two runs.
  TaskPool pool(std::chrono::seconds(2));
  std::atomic<int> done{0};
  auto waitIdle = [&](size_t n) {
    for (int i = 0; i < 6000 && pool.Idle() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  pool.Run([&] { done.fetch_add(1); });
  waitIdle(1);
  ASSERT_EQ(pool.Threads(), 1u);
  for (int i = 0; i < 20; ++i) {
    pool.Run([&] { done.fetch_add(1); });
    waitIdle(1);
  }
  EXPECT_EQ(done.load(), 21);
  EXPECT_EQ(pool.Threads(), 1u);
  for (int i = 0; i < 3000 && pool.Threads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.Threads(), 0u);
  // A retired pool grows again.
  mchan::Event ran;
  pool.Run([&] { ran.Set(); });
  ran.Wait();
}

TEST(TaskPool, OutlivesItsOwner) {
  mchan::Event go, finished;
  {
    TaskPool pool;
    pool.Run([&] {
      go.Wait();
      finished.Set();
    });
  }
  go.Set();
  finished.Wait();
}

}  // namespace
}  // namespace spedra::pbservice
