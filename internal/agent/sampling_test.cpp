/*
 * Pins SampleKey and SampleThreshold to known values, first apart and then together as the
 * comparison that selects an agent. The cases sit close to the boundary, where a change of byte
 * order or rounding would show.
 */
#include "internal/agent/sampling.h"

#include <gtest/gtest.h>

namespace spedra::agent {
namespace {

// The digest of "abc" starts with the bytes ba 78 16 bf 8f 01 cf ea, and the first of them becomes
// the lowest byte.
TEST(SamplingTest, KeyOfAbcIsTheLittleEndianStartOfItsDigest) { EXPECT_EQ(SampleKey("abc"), 0xeacf018fbf1678baULL); }

TEST(SamplingTest, SelectionTable) {
  struct Case {
    const char* id;
    double sample;
    bool selected;
  };
  // "abc" hashes to about 91.72 % of 2^64.
  const Case cases[] = {
      {"abc", 91.8, true}, {"abc", 91.7, false}, {"abc", 99.99, true},
      {"abc", 50, false},  {"abc", 1e-9, false}, {"abc", 91.72, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " at " << c.sample);
    // The key lies near 91.7221 %, so 91.72 is just too low.
    EXPECT_EQ(SampleKey(c.id) <= SampleThreshold(c.sample), c.selected);
  }
}

TEST(SamplingTest, ThresholdEdges) {
  EXPECT_EQ(SampleThreshold(0), 0u);
  EXPECT_EQ(SampleThreshold(50), uint64_t{1} << 63);
  EXPECT_EQ(SampleThreshold(25), uint64_t{1} << 62);
  // Above 2^63 the conversion keeps the exact double value.
  EXPECT_EQ(SampleThreshold(75), (uint64_t{1} << 63) + (uint64_t{1} << 62));
}

}  // namespace
}  // namespace spedra::agent
