#include "internal/pbservice/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/mchan/chan.h"
#include "pkg/msync/thread.h"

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
    ASSERT_TRUE(pool.Run([&] {
      release.Wait();
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(pool.Run([&] { release.Set(); }));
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
  ASSERT_TRUE(pool.Run([&] { done.fetch_add(1); }));
  waitIdle(1);
  ASSERT_EQ(pool.Threads(), 1u);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Run([&] { done.fetch_add(1); }));
    waitIdle(1);
  }
  EXPECT_EQ(done.load(), 21);
  EXPECT_EQ(pool.Threads(), 1u);
  for (int i = 0; i < 3000 && pool.Threads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.Threads(), 0u);
  // A retired pool grows again.
  mchan::Event ran;
  ASSERT_TRUE(pool.Run([&] { ran.Set(); }));
  ran.Wait();
}

TEST(TaskPool, OutlivesItsOwner) {
  mchan::Event go, finished;
  {
    TaskPool pool;
    ASSERT_TRUE(pool.Run([&] {
      go.Wait();
      finished.Set();
    }));
  }
  go.Set();
  finished.Wait();
}

// Without a thread to start, Run reports it and drops the task; an idle
// thread still takes the next one, and a later start works again.
TEST(TaskPool, StartThatFailsIsAnErrorAndLeavesThePoolWhole) {
  TaskPool pool(std::chrono::seconds(30));
  std::atomic<int> ran{0};
  {
    msync::ScopedThreadStarter failing(msync::FailingThreadStarter([](int64_t n) { return n == 1; }));
    mchan::Event release;
    ASSERT_TRUE(pool.Run([&] {
      release.Wait();
      ran.fetch_add(1);
    }));
    auto st = pool.Run([&] { ran.fetch_add(100); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "start thread: resource temporarily unavailable");
    EXPECT_EQ(pool.Threads(), 1u);
    release.Set();
    for (int i = 0; i < 6000 && pool.Idle() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mchan::Event second;
    ASSERT_TRUE(pool.Run([&] {  // the idle thread: no start
      ran.fetch_add(1);
      second.Set();
    }));
    second.Wait();
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace spedra::pbservice
