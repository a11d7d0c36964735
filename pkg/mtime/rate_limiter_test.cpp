#include "pkg/mtime/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace spedra::mtime {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{1614834367LL * 1000000000};
  Clock AsClock() {
    return [this] { return Time::FromUnix(0, ns.load(), Zone::kUTC); };
  }
  void Advance(Duration d) { ns += d.Nanoseconds(); }
};

int CountAllowed(RateLimiter& rl, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += rl.Allow() ? 1 : 0;
  return n;
}

TEST(RateLimiterTest, SixtyPerMinute) {
  FakeClock clock;
  auto rl = NewRateLimiter(60, Minute, clock.AsClock());
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(rl->Allow()) << i;
  EXPECT_FALSE(rl->Allow());
  EXPECT_FALSE(rl->Allow());

  clock.Advance(30 * Second);
  EXPECT_EQ(CountAllowed(*rl, 100), 30);

  // Never more than `allow` at once, however long the pause.
  clock.Advance(Hour);
  EXPECT_EQ(CountAllowed(*rl, 200), 60);
}

TEST(RateLimiterTest, PartialEventsAccrueUntilWhole) {
  FakeClock clock;
  RateLimiter rl(60, Minute, clock.AsClock());
  EXPECT_EQ(CountAllowed(rl, 60), 60);
  // Half an event: nothing yet, and the refill instant stays put...
  clock.Advance(500 * Millisecond);
  EXPECT_FALSE(rl.Allow());
  // ...so the next half completes it.
  clock.Advance(500 * Millisecond);
  EXPECT_TRUE(rl.Allow());
  EXPECT_FALSE(rl.Allow());
  // 1.5 events: one allowed, the half dropped at the refill.
  clock.Advance(1500 * Millisecond);
  EXPECT_EQ(CountAllowed(rl, 10), 1);
  clock.Advance(500 * Millisecond);
  EXPECT_FALSE(rl.Allow());
}

TEST(RateLimiterTest, ConcurrentCallersShareTheBudget) {
  FakeClock clock;
  RateLimiter rl(1000, Hour, clock.AsClock());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (rl.Allow()) ++allowed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 1000);
}

}  // namespace
}  // namespace spedra::mtime
