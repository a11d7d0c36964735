/*
 * Draws from Jitter many times and checks the bounds, the spread, the smallest and largest inputs
 * and the use from several threads.
 */
#include "pkg/mtime/jitter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace spedra::mtime {
namespace {

TEST(JitterTest, StaysWithinTenPercent) {
  struct Case {
    Duration d;
    Duration lo;
    Duration hi;
  };
  const Case cases[] = {
      {60 * Second, 54 * Second, 66 * Second},
      {-10 * Second, -11 * Second, -9 * Second},
      {Duration(10), Duration(9), Duration(11)},
      {Hour, 54 * Minute, 66 * Minute},
  };
  for (const auto& c : cases) {
    // Both start at the opposite end of the range, so the first draw replaces them.
    Duration min = MaxDuration;
    Duration max = -MaxDuration;
    for (int i = 0; i < 20000; ++i) {
      Duration j = Jitter(c.d);
      ASSERT_GE(j, c.lo) << c.d;
      ASSERT_LE(j, c.hi) << c.d;
      min = std::min(min, j);
      max = std::max(max, j);
    }
    // The spread is used, not a constant.
    EXPECT_LT(min, max) << c.d;
  }
}

TEST(JitterTest, TinyDurationsGiveOneNanosecond) {
  for (int i = 0; i < 1000; ++i) {
    // At 1 ns n is 1, so r is 0 and the remaining 0.9 is raised to 1. An input of 0 is handled as
    // 1.
    EXPECT_EQ(Jitter(Duration(0)), Duration(1));
    EXPECT_EQ(Jitter(Duration(1)), Duration(1));
    EXPECT_EQ(Jitter(Duration(-1)), Duration(-1));
  }
}

TEST(JitterTest, BothEndsReachableForSmallValues) {
  // 10 ns: n = 3, results 9, 10, 11.
  bool seen[3] = {false, false, false};
  // Results 9 to 11 map to indexes 0 to 2.
  for (int i = 0; i < 2000; ++i) seen[Jitter(Duration(10)).Nanoseconds() - 9] = true;
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

TEST(JitterTest, ExtremesDoNotOverflow) {
  // Dividing before multiplying keeps the bound itself inside 64 bits.
  EXPECT_GE(Jitter(MaxDuration), Duration(INT64_MAX / 10 * 9));
  EXPECT_LE(Jitter(Duration(INT64_MIN)), Duration(INT64_MIN / 10 * 9));
}

TEST(JitterTest, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5000; ++i) {
        Duration j = Jitter(Second);
        // A failing ASSERT returns from the lambda alone, so the other threads go on and the joins
        // below still run.
        ASSERT_GE(j, 900 * Millisecond);
        ASSERT_LE(j, 1100 * Millisecond);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace spedra::mtime
