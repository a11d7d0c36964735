/*
 * Counts runs of the callable to check that it fires once at most, whether the scope ends
 * normally, Cancel or Invoke comes first, or ownership moves.
 */
#include "pkg/cleanup/cleanup.h"

#include <gtest/gtest.h>

namespace spedra::cleanup {
namespace {

TEST(CleanupTest, RunsOnceAtScopeEndUnlessCancelledOrInvoked) {
  int runs = 0;
  { Cleanup c([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  {
    Cleanup c([&] { ++runs; });
    std::move(c).Cancel();
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup c([&] { ++runs; });
    std::move(c).Invoke();
    // Checked inside the scope, before the destructor.
    EXPECT_EQ(runs, 2);
  }
  EXPECT_EQ(runs, 2);
  {
    Cleanup outer([&] { ++runs; });
    Cleanup moved(std::move(outer));  // only the new owner runs it
  }
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace spedra::cleanup
