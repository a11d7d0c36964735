/*
 * Checks Duration text in both directions, its JSON forms and its arithmetic. Table rows hold an
 * input and the expected result, and a loop runs each row through the same calls. Parsing returns
 * a result object, so success or failure is asserted before the value or the error is read. The
 * round trip test feeds String() output back into ParseDuration and so ties the two directions
 * together.
 */
#include "pkg/mtime/duration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace spedra::mtime {
namespace {

// The rows sit around the unit switches: 999 stays in ns and 1000 becomes 1µs, 999999999 is still
// ms and 1000000000 is 1s. From one minute up, the smaller units are written even when zero, as in
// 10m0s and 1h0m0s.
TEST(DurationTest, StringForms) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // The bytes c2 b5 are the UTF-8 form of the micro sign. The last two rows are the ends of the
  // 64-bit range; the negative end reaches one nanosecond further, so its digits end in 808
  // instead of 807.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {7, "7ns"},
      {100, "100ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1100, "1.1\xc2\xb5s"},
      {250000, "250\xc2\xb5s"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {2200000, "2.2ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {2250000000, "2.25s"},
      {3300000000, "3.3s"},
      {90 * Second.Nanoseconds(), "1m30s"},
      {10 * Minute.Nanoseconds(), "10m0s"},
      {4 * Minute.Nanoseconds() + 5 * Second.Nanoseconds(), "4m5s"},
      {4 * Minute.Nanoseconds() + 5001 * Millisecond.Nanoseconds(), "4m5.001s"},
      {8 * Minute.Nanoseconds() + 1, "8m0.000000001s"},
      {Hour.Nanoseconds(), "1h0m0s"},
      {24 * Hour.Nanoseconds(), "24h0m0s"},
      {5 * Hour.Nanoseconds() + 6 * Minute.Nanoseconds() + 7001 * Millisecond.Nanoseconds(), "5h6m7.001s"},
      {-2 * Second.Nanoseconds(), "-2s"},
      {-1500000, "-1.5ms"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
    // fmt goes through the formatter specialisation, which calls String(), so both must give the
    // same text.
    EXPECT_EQ(fmt::format("{}", Duration(c.ns)), c.want);
  }
}

TEST(DurationTest, ParseGood) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const int64_t s = Second.Nanoseconds();
  const int64_t ms = Millisecond.Nanoseconds();
  const int64_t m = Minute.Nanoseconds();
  const int64_t h = Hour.Nanoseconds();
  // Rows cover a signed zero, a dot with digits on one side only, units out of order (10.5s4m) and
  // fractions with more digits than 64 bits can hold. 9007199254740993 is 2^53 + 1, which a double
  // cannot represent, so going through floating point would lose the last digit.
  const Case cases[] = {
      {"0", 0},
      {"5s", 5 * s},
      {"30s", 30 * s},
      {"1478s", 1478 * s},
      {"-5s", -5 * s},
      {"+5s", 5 * s},
      {"-0", 0},
      {"+0", 0},
      {"5.0s", 5 * s},
      {"5.6s", 5 * s + 600 * ms},
      {"5.s", 5 * s},
      {".5s", 500 * ms},
      {"1.004s", 1004 * ms},
      {"1.0040s", 1004 * ms},
      {"100.00100s", 100 * s + 1 * ms},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xc2\xb5s", 12000},  // micro sign
      {"12\xce\xbcs", 12000},  // Greek mu
      {"13ms", 13 * ms},
      {"14s", 14 * s},
      {"15m", 15 * m},
      {"16h", 16 * h},
      {"3h30m", 3 * h + 30 * m},
      {"2h45m", 2 * h + 45 * m},
      {"-1.5h", -(h + 30 * m)},
      {"300ms", 300 * ms},
      {"10.5s4m", 4 * m + 10 * s + 500 * ms},
      {"-2m3.4s", -(2 * m + 3 * s + 400 * ms)},
      {"1h2m3s4ms5us6ns", h + 2 * m + 3 * s + 4 * ms + 5000 + 6},
      {"39h9m14.425s", 39 * h + 9 * m + 14 * s + 425 * ms},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * m},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"9223372036s854ms775us807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"-9223372036854775.808us", INT64_MIN},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"0.100000000000000000000h", 6 * m},
      {"0.830103483285477580700h", 49 * m + 48 * s + 372539827},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->Nanoseconds(), c.want) << c.in;
  }
}

TEST(DurationTest, ParseBad) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Expected texts are raw strings, so \xff in them is four literal characters, as TimeQuote
  // writes such a byte. Inputs with \xff followed by ff are split into two literals because a hex
  // escape would otherwise swallow the f characters too. 9223372036854775808ns fails here, while
  // the same number with a minus sign parses.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5sec", R"(time: unknown unit "sec" in duration "1.5sec")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"say \"1\"", R"(time: invalid duration "say \"1\"")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST(DurationTest, RoundTripThroughText) {
  // Some values leave inner zeros in the fraction, such as 1001 as 1.001µs and 36 hours plus 17 ns
  // as 36h0m0.000000017s. No digit may be lost on the way through the text.
  const int64_t values[] = {0,
                            1,
                            999,
                            1001,
                            123456789,
                            59 * Second.Nanoseconds() + 1,
                            36 * Hour.Nanoseconds() + 17,
                            -987654321012,
                            INT64_MAX,
                            INT64_MIN};
  for (int64_t v : values) {
    auto d = ParseDuration(Duration(v).String());
    ASSERT_TRUE(d.has_value()) << v;
    EXPECT_EQ(d->Nanoseconds(), v);
  }
}

TEST(DurationTest, JSONForms) {
  EXPECT_EQ(Duration(90 * Second).MarshalJSON(), R"("1m30s")");
  EXPECT_EQ(Duration(250 * Microsecond).MarshalJSON(), "\"250\xc2\xb5s\"");

  Duration a, b;
  // The json constructor wraps the C string as a JSON string value and does not parse it;
  // 90000000000 becomes a number, read as nanoseconds.
  ASSERT_TRUE(a.UnmarshalJSON(nlohmann::json("1m30s")));
  ASSERT_TRUE(b.UnmarshalJSON(nlohmann::json(90000000000LL)));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, 90 * Second);

  Duration c;
  ASSERT_TRUE(c.UnmarshalJSONText("1.9"));  // fraction cut toward zero
  EXPECT_EQ(c.Nanoseconds(), 1);
  ASSERT_TRUE(c.UnmarshalJSONText("-2.9"));
  EXPECT_EQ(c.Nanoseconds(), -2);
  ASSERT_TRUE(c.UnmarshalJSONText("1e30"));  // beyond the range: saturates
  EXPECT_EQ(c, MaxDuration);
}

TEST(DurationTest, JSONFailuresLeaveValueUnchanged) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The first four rows are neither string nor number, and the error shows type and value in Go's
  // notation. The last two are strings, so their message comes from the duration parser.
  const Case cases[] = {
      {"true", "cannot parse bool:true as duration"},
      {"null", "cannot parse <nil>:<nil> as duration"},
      {R"(["1s",2])", "cannot parse []interface {}:[1s 2] as duration"},
      {R"({"a":1})", "cannot parse map[string]interface {}:map[a:1] as duration"},
      {R"("10")", R"(time: missing unit in duration "10")"},
      {R"("")", R"(time: invalid duration "")"},
  };
  for (const auto& c : cases) {
    // A nonzero start value shows that a failed call did not write to the object, not even a zero.
    Duration d(42);
    auto st = d.UnmarshalJSONText(c.json);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(d.Nanoseconds(), 42);
  }
}

TEST(DurationTest, ArithmeticAndConversions) {
  Duration d = std::chrono::milliseconds(1500);
  EXPECT_EQ(d, 1500 * Millisecond);
  EXPECT_DOUBLE_EQ(d.Seconds(), 1.5);
  EXPECT_EQ(d.Chrono(), std::chrono::nanoseconds(1500000000));
  EXPECT_EQ(d.Milliseconds(), 1500);
  EXPECT_DOUBLE_EQ((90 * Minute).Hours(), 1.5);
  // Dividing two durations gives a plain integer count: 90 minutes over 1 minute is 90.
  EXPECT_EQ((Hour + 30 * Minute) / Minute, 90);
  EXPECT_EQ(Duration(-5).Abs(), Duration(5));
  // Truncate drops the 999 ns remainder, while Round takes the exact half in 1500 away from zero,
  // to 2000 and to -2000.
  EXPECT_EQ(Duration(1999).Truncate(Microsecond), Microsecond);
  EXPECT_EQ(Duration(1500).Round(Microsecond), 2 * Microsecond);
  EXPECT_EQ(Duration(-1500).Round(Microsecond), -2 * Microsecond);
  EXPECT_LT(Second, Minute);
}

}  // namespace
}  // namespace spedra::mtime
