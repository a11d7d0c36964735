/*
 * Checks PutTime at the edges of its range. A table pairs the two input fields with the expected
 * nanoseconds or a refusal, and a second test pins the exact text of the refusal.
 */
#include "internal/pbservice/wire_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace spedra::pbservice {
namespace {

TEST(PutTime, SecondsOutsideTheNanosecondRangeAreRefused) {
  struct Case {
    const char* name;
    int64_t nanos;
    int64_t seconds;
    std::optional<int64_t> unixNano;  // none: refused
  };
  // The limit cuts at whole seconds: 9223372036 s is 9223372036000000000 ns, below INT64_MAX at
  // 9223372036854775807, while one second more would be 9223372037000000000 and overflow.
  const Case cases[] = {
      {"both zero: the epoch", 0, 0, 0},
      {"seconds", 0, 1700000000, int64_t{1700000000} * 1000000000},
      {"last second that fits", 0, 9223372036, int64_t{9223372036} * 1000000000},
      {"first second that fits", 0, -9223372036, int64_t{-9223372036} * 1000000000},
      {"one second past the end", 0, 9223372037, std::nullopt},
      {"one second before the start", 0, -9223372037, std::nullopt},
      {"2^40 seconds", 0, int64_t{1} << 40, std::nullopt},
      {"2^62 seconds", 0, int64_t{1} << 62, std::nullopt},
      {"-2^62 seconds", 0, -(int64_t{1} << 62), std::nullopt},
      {"largest seconds", 0, INT64_MAX, std::nullopt},
      {"smallest seconds", 0, INT64_MIN, std::nullopt},
      {"largest nanoseconds", INT64_MAX, 0, INT64_MAX},
      {"smallest nanoseconds", INT64_MIN, 0, INT64_MIN},
      {"nanoseconds win over seconds", 5, INT64_MAX, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = PutTime("creation", c.nanos, c.seconds);
    // ASSERT ends the test on a mismatch, so the expected value below is read only when the row
    // has one.
    ASSERT_EQ(t.has_value(), c.unixNano.has_value());
    if (t) {
      EXPECT_EQ(t->UnixNano(), *c.unixNano);
    }
  }
}

TEST(PutTime, RefusalNamesTheFieldAndTheRange) {
  auto t = PutTime("expiration", 0, int64_t{1} << 62);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "expiration 4611686018427387904 seconds is out of range [-9223372036, 9223372036]");
}

}  // namespace
}  // namespace spedra::pbservice
