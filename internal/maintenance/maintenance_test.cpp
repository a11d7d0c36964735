#include "internal/maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "tests/cloudfake/env.h"

namespace spedra::maintenance {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr int64_t kMinute = 60'000'000'000;
constexpr int64_t kHour = 60 * kMinute;

struct NextCase {
  const char* name;
  const char* tz;
  // The window start, local clock time of the zone; empty: the built-in
  // zero value (00:00 UTC).
  const char* start;
  int year, month, day, hour, minute;  // the clock, local time
  int64_t want_ns;
};

class NextTest : public ::testing::TestWithParam<NextCase> {
 protected:
  void TearDown() override { cloudfake::SetTimeZone(std::nullopt); }
};

TEST_P(NextTest, WaitsUntilTheNextStart) {
  const NextCase& c = GetParam();
  cloudfake::SetTimeZone(c.tz);
  const mtime::Time now = mtime::Date(c.year, c.month, c.day, c.hour, c.minute, 0, 0, mtime::Zone::kLocal);
  mtime::TimeOnly start;
  if (c.start[0] != '\0') {
    auto parsed = mtime::ParseTimeOnly(c.start, now);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    start = *parsed;
  }
  const NextFunc next = Next(start, [now] { return now; });
  EXPECT_EQ(next().Nanoseconds(), c.want_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, NextTest,
    ::testing::Values(NextCase{"OneMinuteBefore_UTC", "UTC", "03:00", 2026, 6, 10, 2, 59, kMinute},
                      NextCase{"OneMinuteBefore_NewYork", "America/New_York", "03:00", 2026, 6, 10, 2, 59, kMinute},
                      NextCase{"OneMinuteBefore_Kolkata", "Asia/Kolkata", "03:00", 2026, 6, 10, 2, 59, kMinute},
                      NextCase{"AtTheStartWaitsADay", "Asia/Kolkata", "03:00", 2026, 6, 10, 3, 0, 24 * kHour},
                      NextCase{"JustAfterWaitsTillTomorrow", "America/New_York", "03:00", 2026, 6, 10, 3, 1,
                               24 * kHour - kMinute},
                      // The night the clocks go forward has 23 hours.
                      NextCase{"SpringForward_NewYork", "America/New_York", "03:00", 2026, 3, 7, 3, 0, 23 * kHour},
                      NextCase{"FallBack_NewYork", "America/New_York", "03:00", 2026, 10, 31, 3, 0, 25 * kHour},
                      // The zero value is 00:00 UTC whatever the local zone: 23:30 UTC
                      // is 19:30 in New York in summer and 05:00 the next day in Kolkata.
                      NextCase{"ZeroIsMidnightUTC_NewYork", "America/New_York", "", 2026, 6, 10, 19, 30, 30 * kMinute},
                      NextCase{"ZeroIsMidnightUTC_Kolkata", "Asia/Kolkata", "", 2026, 6, 11, 5, 0, 30 * kMinute}),
    [](const ::testing::TestParamInfo<NextCase>& tp) { return std::string(tp.param.name); });

// A window that comes every few milliseconds.
NextFunc Soon() {
  return [] { return mtime::Duration(5'000'000); };
}

TEST(MaintenanceTest, RestartsOnlyAtAWindowWithReasons) {
  auto master = herdly::NewSignalQueue(0);
  auto own = herdly::NewSignalQueue(1);
  std::atomic<int> asked{0};
  std::string log;
  auto w = New(mlog::NewTestLogger(&log), master, Soon(), [&] {
    // The first two windows find nothing to restart for.
    return ++asked < 3 ? std::vector<std::string>{} : std::vector<std::string>{"AgentName changed from a to b"};
  });
  ASSERT_TRUE(w->Init());
  merrors::Status result;
  std::thread run([&] { result = w->Run(herdly::SignalReceiver(own)); });

  std::optional<herdly::SignalPtr> sent = master->Recv();
  ASSERT_TRUE(sent);
  EXPECT_TRUE((*sent)->GracefulSignal());
  EXPECT_EQ((*sent)->OsSignal(), SIGINT);
  EXPECT_EQ(asked.load(), 3);
  // The worker then waits for the stop that the host relays.
  ASSERT_TRUE(own->Send(herdly::NewDefaultSignal(SIGINT)));
  run.join();
  EXPECT_TRUE(result);
  EXPECT_NE(log.find("\"msg\":\"shutting down due to maintenance window\""), std::string::npos);
  EXPECT_NE(log.find("\"reasons\":[\"AgentName changed from a to b\"]"), std::string::npos);
  EXPECT_TRUE(w->Cleanup());
}

TEST(MaintenanceTest, AStopBeforeTheWindowEndsRunWithoutAsking) {
  auto master = herdly::NewSignalQueue(0);
  auto own = herdly::NewSignalQueue(1);
  std::atomic<int> asked{0};
  auto w = New(
      mlog::Logger::Nop(), master, [] { return mtime::Duration(3600 * 1'000'000'000LL); },
      [&] {
        ++asked;
        return std::vector<std::string>{"x"};
      });
  ASSERT_TRUE(own->Send(herdly::NewDefaultSignal(SIGHUP)));
  EXPECT_TRUE(w->Run(herdly::SignalReceiver(own)));
  EXPECT_EQ(asked.load(), 0);
}

// A host that is already stopping no longer takes the restart signal: the
// worker must still end at its own stop instead of hanging in the send.
TEST(MaintenanceTest, AStopWhileTheHostDoesNotTakeTheSignalEndsRun) {
  auto master = herdly::NewSignalQueue(0);  // nobody receives
  auto own = herdly::NewSignalQueue(1);
  auto w = New(mlog::Logger::Nop(), master, Soon(), [] { return std::vector<std::string>{"x"}; });
  merrors::Status result;
  std::thread run([&] { result = w->Run(herdly::SignalReceiver(own)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(own->Send(herdly::NewDefaultSignal(SIGUSR1)));
  run.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace spedra::maintenance
