/*
 * Checks Time and TimeOnly against literal instants and texts: civil fields, normalising,
 * formatting, parsing with exact error messages, JSON and arithmetic. Each test runs under the
 * ZoneTest fixture, which sets TZ for the process, has the library forget its remembered offsets,
 * and puts the old TZ back afterwards. Two instants, one in winter and one in summer, show the
 * same code at +01:00 and at +02:00. TZ belongs to the whole process, so these tests must not
 * share it with other threads that read the zone.
 */
#include "pkg/mtime/time.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <string>

#include "pkg/mtime/time_only.h"

namespace spedra::mtime {
namespace {

// Runs each test in a fixed zone: Central European time with its summer
// rule, written as a POSIX TZ rule so no zone database is needed.
class ZoneTest : public ::testing::Test {
 protected:
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs yet
  void SetUp() override {
    // getenv returns a pointer into the environment, which the setenv below may invalidate, so the
    // text is copied into old_tz_ first.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    // POSIX counts offsets westward, so CET-1 means one hour east of UTC. Summer time adds an hour
    // by default, from the last Sunday in March at 02:00 (the default hour) to the last Sunday in
    // October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    mtime::LocalZoneChanged();
  }
  // Runs even when an ASSERT ends the test body early, so a zone set inside a test does not leak
  // into the next one.
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    mtime::LocalZoneChanged();
  }
  // NOLINTEND(concurrency-mt-unsafe)

 private:
  // Keeps an unset TZ apart from one set to an empty string, which old_tz_ alone could not tell.
  bool had_tz_ = false;
  std::string old_tz_;
};

constexpr int64_t kMarch4 = 1614834367;  // 2021-03-04T05:06:07Z
constexpr int64_t kJuly4 = 1625375167;   // 2021-07-04T05:06:07Z

TEST_F(ZoneTest, ZeroTimeIsGos) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  // 719162 days of 86400 seconds before 1970: the zero Time is not Unix second 0.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(Now().IsZero());
}

// Offsets are remembered per thread for the second last asked about; a
// changed zone must be seen at once, within that same second.
TEST_F(ZoneTest, AChangedZoneIsSeenAtOnce) {
  // This lookup makes the library remember 7200 for kJuly4. Asking for the same second after the
  // change would return that stale value if LocalZoneChanged() did not drop it.
  const Time before = Unix(kJuly4, 0);
  EXPECT_EQ(before.OffsetSeconds(), 7200);
  setenv("TZ", "XXX-5", 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  LocalZoneChanged();
  EXPECT_EQ(Unix(kJuly4, 0).OffsetSeconds(), 5 * 3600);
  EXPECT_EQ(Now().OffsetSeconds(), 5 * 3600);
}

TEST_F(ZoneTest, CivilFieldsAndLocalOffsets) {
  Time utc = Time::FromUnix(kMarch4, 0, Zone::kUTC);
  EXPECT_EQ(utc.Year(), 2021);
  EXPECT_EQ(utc.Month(), 3);
  EXPECT_EQ(utc.Day(), 4);
  EXPECT_EQ(utc.Hour(), 5);
  EXPECT_EQ(utc.Minute(), 6);
  EXPECT_EQ(utc.Second(), 7);
  EXPECT_EQ(utc.Weekday(), 4);  // Thursday
  // 31 days of January, 28 of February and 4 of March make 63, counting from 1.
  EXPECT_EQ(utc.YearDay(), 63);

  Time winter = utc.Local();
  EXPECT_EQ(winter.OffsetSeconds(), 3600);
  EXPECT_EQ(winter.Hour(), 6);
  EXPECT_TRUE(winter.Equal(utc));
  Time summer = Unix(kJuly4, 0);
  EXPECT_EQ(summer.OffsetSeconds(), 7200);
  EXPECT_EQ(summer.String(), "2021-07-04T07:06:07+02:00");

  // Local civil time back to the instant, across the summer rule.
  EXPECT_EQ(Date(2021, 7, 4, 7, 6, 7, 0, Zone::kLocal).Unix(), kJuly4);
  // Date must use the offset in force on the given date: 06:06:07 less one hour in March, 07:06:07
  // less two in July, both 05:06:07Z.
  EXPECT_EQ(Date(2021, 3, 4, 6, 6, 7, 0, Zone::kLocal).Unix(), kMarch4);
}

TEST_F(ZoneTest, DateNormalisesAndAddDate) {
  EXPECT_EQ(Date(2021, 10, 31, 0, 0, 0, 0, Zone::kUTC).AddDate(0, 1, 0).String(), "2021-12-01T00:00:00Z");
  // Month 14 of 2020 is February 2021, and 25:61 is one day plus 02:01, which moves the 1st to the
  // 2nd.
  EXPECT_EQ(Date(2020, 14, 1, 25, 61, 0, 0, Zone::kUTC).String(), "2021-02-02T02:01:00Z");
  // Second -1 borrows through every larger field, back into the previous year.
  EXPECT_EQ(Date(2021, 1, 1, 0, 0, -1, 0, Zone::kUTC).String(), "2020-12-31T23:59:59Z");
  EXPECT_EQ(Date(2024, 2, 29, 12, 0, 0, 0, Zone::kUTC).YearDay(), 60);
}

TEST_F(ZoneTest, Formats) {
  Time t = Time::FromUnix(kMarch4, 500000000, Zone::kUTC);
  EXPECT_EQ(FormatRFC3339Nano(t), "2021-03-04T05:06:07.5Z");
  EXPECT_EQ(FormatRFC3339(t), "2021-03-04T05:06:07Z");
  EXPECT_EQ(FormatLogTime(t), "2021-03-04T05:06:07.500Z");
  EXPECT_EQ(t.MarshalJSON(), R"("2021-03-04T05:06:07.5Z")");

  // Seven hours west takes 05:06 back across midnight, so the date changes to 3 March as well.
  Time f = Time::FromUnix(kMarch4, 123456789, Zone::kFixed, -(7 * 3600));
  EXPECT_EQ(FormatRFC3339Nano(f), "2021-03-03T22:06:07.123456789-07:00");
  EXPECT_EQ(FormatLogTime(f), "2021-03-03T22:06:07.123-0700");
  // With 999999999 ns, rounding to milliseconds would carry into the next second; truncation keeps
  // .999.
  Time india = Time::FromUnix(kMarch4, 999999999, Zone::kFixed, 5 * 3600 + 1800);
  EXPECT_EQ(FormatLogTime(india), "2021-03-04T10:36:07.999+0530");
  EXPECT_EQ(FormatRFC3339(india), "2021-03-04T10:36:07+05:30");
  // Only trailing zeros go: 1000 ns is .000001000, written .000001 with its leading zeros kept.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(kMarch4, 1000, Zone::kUTC)), "2021-03-04T05:06:07.000001Z");
  EXPECT_EQ(FormatLogTime(Unix(kJuly4, 7000000)), "2021-07-04T07:06:07.007+0200");
  EXPECT_EQ(fmt::format("{}", t), "2021-03-04T05:06:07.5Z");
}

TEST_F(ZoneTest, ParseRFC3339Good) {
  struct Case {
    const char* in;
    int64_t unix;
    int nsec;
    Zone zone;
    const char* written;
  };
  // Digits after the ninth are cut, not rounded: .1234567899 gives 123456789 ns, not 123456790. A
  // "+00:00" offset yields kFixed rather than kUTC, yet is written back as "Z".
  const Case cases[] = {
      {"2021-03-04T05:06:07.5Z", kMarch4, 500000000, Zone::kUTC, "2021-03-04T05:06:07.5Z"},
      {"2021-03-04T05:06:07Z", kMarch4, 0, Zone::kUTC, "2021-03-04T05:06:07Z"},
      {"2021-03-04T05:06:07.000Z", kMarch4, 0, Zone::kUTC, "2021-03-04T05:06:07Z"},
      {"2021-03-04T05:06:07,25Z", kMarch4, 250000000, Zone::kUTC, "2021-03-04T05:06:07.25Z"},
      {"2021-03-04T05:06:07.1234567899Z", kMarch4, 123456789, Zone::kUTC, "2021-03-04T05:06:07.123456789Z"},
      // The local offset in winter: a local time.
      {"2021-03-04T06:06:07+01:00", kMarch4, 0, Zone::kLocal, "2021-03-04T06:06:07+01:00"},
      // Not the local offset in summer: a fixed zone that keeps its offset.
      {"2021-07-04T06:06:07+01:00", kJuly4, 0, Zone::kFixed, "2021-07-04T06:06:07+01:00"},
      {"2021-03-03T22:06:07-07:00", kMarch4, 0, Zone::kFixed, "2021-03-03T22:06:07-07:00"},
      {"2021-03-04T05:06:07+00:00", kMarch4, 0, Zone::kFixed, "2021-03-04T05:06:07Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT rather than EXPECT, because the lines below read the parsed value, which a failed
    // parse does not have.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->GetZone(), c.zone) << c.in;
    EXPECT_EQ(t->String(), c.written) << c.in;
  }
}

TEST_F(ZoneTest, ParseRFC3339Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A layout mismatch quotes the unread input and the layout element expected there: in
  // "2021-3-04..." the year and dash are consumed, so "3-04T05:06:07Z" is set against "01". Values
  // out of range and extra text leave the layout out of the message.
  const Case cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"20x1-03-04T05:06:07Z",
       R"(parsing time "20x1-03-04T05:06:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse "20x1-03-04T05:06:07Z" as "2006")"},
      {"2021-3-04T05:06:07Z",
       R"(parsing time "2021-3-04T05:06:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-04T05:06:07Z" as "01")"},
      {"2021-03-04 05:06:07Z",
       R"(parsing time "2021-03-04 05:06:07Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 05:06:07Z" as "T")"},
      {"2021-03-04T05:06:07",
       R"(parsing time "2021-03-04T05:06:07" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2021-03-04T05:06:07+0100",
       R"(parsing time "2021-03-04T05:06:07+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2021-13-01T00:00:00Z", R"(parsing time "2021-13-01T00:00:00Z": month out of range)"},
      {"2021-02-29T00:00:00Z", R"(parsing time "2021-02-29T00:00:00Z": day out of range)"},
      {"2021-03-04T24:00:00Z", R"(parsing time "2021-03-04T24:00:00Z": hour out of range)"},
      {"2021-03-04T05:60:00Z", R"(parsing time "2021-03-04T05:60:00Z": minute out of range)"},
      {"2021-03-04T05:06:60Z", R"(parsing time "2021-03-04T05:06:60Z": second out of range)"},
      {"2021-03-04T05:06:07+25:00", R"(parsing time "2021-03-04T05:06:07+25:00": time zone offset hour out of range)"},
      {"2021-03-04T05:06:07Zjunk", R"(parsing time "2021-03-04T05:06:07Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.want);
  }
  // The day check depends on the year: 29 February is refused for 2021 above but exists in 2024.
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").has_value());
}

TEST_F(ZoneTest, TimeJSON) {
  Time t;
  ASSERT_TRUE(t.UnmarshalJSONText(R"("2021-03-04T05:06:07.5Z")"));
  EXPECT_EQ(t.MarshalJSON(), R"("2021-03-04T05:06:07.5Z")");

  // Doubles near 1.6e18 are 256 apart and kMarch4 * 1000000000 is a multiple of 256, so adding 5
  // rounds back to the whole second.
  ASSERT_TRUE(t.UnmarshalJSON(nlohmann::json(kMarch4 * 1000000000 + 5)));
  EXPECT_EQ(t.GetZone(), Zone::kLocal);
  EXPECT_EQ(t.Unix(), kMarch4);
  EXPECT_EQ(t.String(), "2021-03-04T06:06:07+01:00");  // 5 ns lost to float64, as in Go

  const Time before = t;
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"true", "cannot parse bool:true as time"},
      {"null", "cannot parse <nil>:<nil> as time"},
      {"[1]", "cannot parse []interface {}:[1] as time"},
      {R"("nope")", R"(parsing time "nope" as "2006-01-02T15:04:05Z07:00": cannot parse "nope" as "2006")"},
  };
  for (const auto& c : cases) {
    auto st = t.UnmarshalJSONText(c.json);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(t.Equal(before));
    // Equal() ignores the zone, so an altered offset would go unnoticed without this check.
    EXPECT_EQ(t.OffsetSeconds(), before.OffsetSeconds());
  }
}

TEST_F(ZoneTest, ArithmeticAndOrder) {
  Time a = Unix(kMarch4, 900000000);
  Time b = a.Add(200 * Millisecond);
  // 900 ms plus 200 ms is 1100 ms: one second carries and 100 ms remain, keeping nanoseconds below
  // 1e9.
  EXPECT_EQ(b.Unix(), kMarch4 + 1);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), 200 * Millisecond);
  EXPECT_EQ(a.Sub(b), -200 * Millisecond);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_LT(a, b);
  EXPECT_EQ(a.Add(-Second).Nanosecond(), 900000000);
  // The gap is about 6.4e19 ns, while an int64 holds only about 9.2e18.
  EXPECT_EQ(Time().Sub(Unix(kMarch4, 0)), Duration(INT64_MIN));  // saturates
  // Crossing into summer time picks up the new local offset.
  Time spring = Date(2021, 3, 28, 1, 30, 0, 0, Zone::kLocal);
  EXPECT_EQ(spring.OffsetSeconds(), 3600);
  // An hour after 01:30 would read 02:30, a time skipped that night, so the clock shows 03:30 at
  // +02:00.
  EXPECT_EQ(spring.Add(Hour).OffsetSeconds(), 7200);
  EXPECT_EQ(spring.Add(Hour).Hour(), 3);
  // 900 ms is a whole number of microseconds, so the round trip is exact even where the system
  // clock ticks more coarsely than nanoseconds.
  EXPECT_EQ(Time::FromSystemClock(a.ToSystemClock()), a);
  EXPECT_EQ(a.UnixNano(), kMarch4 * 1000000000 + 900000000);
  // Holds as long as the machine's clock is set later than 4 March 2021.
  EXPECT_GT(Since(a), Duration(0));
  EXPECT_LT(Until(a), Duration(0));
}

TEST_F(ZoneTest, TimeOnlyForms) {
  EXPECT_EQ(TimeOnly().String(), "00:00");
  EXPECT_EQ(TimeOnly().MarshalJSON(), R"("00:00")");

  // A fixed `now` keeps the test independent of the real date. At 23:59 it also shows that 15:04
  // lands on the same day although already past, with no roll to tomorrow.
  const Time now = Date(2021, 7, 4, 23, 59, 0, 0, Zone::kLocal);
  auto pm = ParseTimeOnly("3:04PM", now);
  auto h24 = ParseTimeOnly("15:04", now);
  ASSERT_TRUE(pm.has_value()) << pm.error().Message();
  ASSERT_TRUE(h24.has_value()) << h24.error().Message();
  // Equality compares whole instants, so date and seconds must agree here, not just hour and
  // minute.
  EXPECT_EQ(*pm, *h24);
  EXPECT_EQ(h24->String(), "15:04");
  EXPECT_EQ(h24->AsTime().GetZone(), Zone::kLocal);
  EXPECT_EQ(h24->AsTime().Year(), 2021);
  EXPECT_EQ(h24->AsTime().Month(), 7);
  EXPECT_EQ(h24->AsTime().Day(), 4);
  EXPECT_EQ(h24->AsTime().Second(), 0);

  struct Case {
    const char* in;
    const char* written;
  };
  // On the 12-hour clock 12AM is hour 0 and 12PM stays 12. A one-digit hour is accepted on input
  // but written with two digits.
  const Case good[] = {
      {"9:05", "09:05"},    {"09:05", "09:05"},  {"0:00", "00:00"},    {"23:59", "23:59"}, {"12:00AM", "00:00"},
      {"12:30PM", "12:30"}, {"1:15AM", "01:15"}, {"11:59PM", "23:59"}, {"02:30", "02:30"},
  };
  for (const auto& c : good) {
    auto t = ParseTimeOnly(c.in, now);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->String(), c.written) << c.in;
  }

  // Here `written` holds the error text. It comes from the 12-hour attempt, so "15:4" is blamed on
  // hour 15, not on its short minute.
  const Case bad[] = {
      {"24:00", R"(parsing time "24:00": hour out of range)"},
      {"15:4", R"(parsing time "15:4": hour out of range)"},
      {"3:04pm", R"(parsing time "3:04pm" as "3:04PM": cannot parse "pm" as "PM")"},
      {"3:04 PM", R"(parsing time "3:04 PM" as "3:04PM": cannot parse " PM" as "PM")"},
      {"", R"(parsing time "" as "3:04PM": cannot parse "" as "3")"},
      {"10:60", R"(parsing time "10:60": minute out of range)"},
      {"13:00PM", R"(parsing time "13:00PM": hour out of range)"},
  };
  for (const auto& c : bad) {
    auto t = ParseTimeOnly(c.in, now);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.written);
  }
}

TEST_F(ZoneTest, TimeOnlyJSON) {
  TimeOnly t;
  ASSERT_TRUE(t.UnmarshalJSONText(R"("9:05")"));
  EXPECT_EQ(t.MarshalJSON(), R"("09:05")");
  const Time today = Now();
  EXPECT_EQ(t.AsTime().Day(), today.Day());
  EXPECT_EQ(t.AsTime().GetZone(), Zone::kLocal);

  // A number carries its date along.
  ASSERT_TRUE(t.UnmarshalJSONText(std::to_string(kJuly4 * 1000000000)));
  EXPECT_EQ(t.AsTime().Unix(), kJuly4);
  EXPECT_EQ(t.String(), "07:06");

  // Written in the value's own zone.
  EXPECT_EQ(TimeOnly(Time::FromUnix(kJuly4, 0, Zone::kUTC)).String(), "05:06");

  // "24:00" fails in the text parser, the other two on their JSON type; a fresh value each round
  // shows that neither path touches it.
  for (const char* json : {"true", R"("24:00")", "{}"}) {
    TimeOnly keep(Unix(kJuly4, 0));
    auto st = keep.UnmarshalJSONText(json);
    ASSERT_FALSE(st.has_value()) << json;
    EXPECT_EQ(keep.AsTime().Unix(), kJuly4);
  }
  TimeOnly x;
  EXPECT_EQ(x.UnmarshalJSONText("true").error().Message(), "cannot parse bool:true as time");
  // An empty object is valid JSON, so it passes the parse step and is refused for its type.
  EXPECT_EQ(x.UnmarshalJSONText("{}").error().Message(), "cannot parse map[string]interface {}:map[] as time");
}

}  // namespace
}  // namespace spedra::mtime
