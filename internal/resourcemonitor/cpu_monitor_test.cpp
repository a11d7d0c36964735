/*
 * Drives CPUMonitor with scripted CPU times and a scripted clock, so that each expected percentage
 * can be worked out by hand. FakeCommands hands out the readings in order, and RecordingQueue
 * keeps the samples while passing them to a real ring. The Run tests fill the script first, start
 * Run in a thread of its own, wait for enough samples, then send a signal and join. One last test
 * reads the real process times.
 */
#include "internal/resourcemonitor/cpu_monitor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

namespace spedra::resourcemonitor {
namespace {

// Scripted CPU times; an empty script fails.
class FakeCommands : public sys::Commands {
 public:
  // A nullopt makes the reading at that place in the script fail.
  void Push(std::optional<sys::RunTime> t) {
    std::lock_guard lock(mu_);
    script_.push_back(t);
  }
  merrors::Result<sys::RunTime> GetRunTime() override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (script_.empty() || !script_.front()) {
      // A scripted failure is used up like a reading, so the next call gets the entry after it.
      if (!script_.empty()) script_.pop_front();
      return merrors::Failf("no times");
    }
    sys::RunTime t = *script_.front();
    script_.pop_front();
    return t;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<sys::RunTime>> script_;
  int calls_ = 0;
};

// A queue that records what is added.
class RecordingQueue : public queue::Float64 {
 public:
  void Add(double v) override {
    // Run adds from its own thread while the test polls Values, so both take the lock.
    std::lock_guard lock(mu_);
    values_.push_back(v);
    inner_.Add(v);
  }
  double Average() const override { return inner_.Average(); }
  std::vector<double> Values() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, which the test can look through while Run goes on adding.
    return values_;
  }

 private:
  std::mutex mu_;
  std::vector<double> values_;
  queue::Float64RingQueue inner_{100};
};

// Each case lacks one part and has the others, so the message shows which check of Init refused
// it.
TEST(CPUMonitorTest, InitChecksItsParts) {
  auto q = std::make_shared<RecordingQueue>();
  auto cmds = std::make_shared<FakeCommands>();
  struct Case {
    std::shared_ptr<CPUMonitor> mon;
    const char* want;
  } cases[] = {
      {NewCPUMonitor(std::nullopt, 1, q, cmds, mtime::Duration(0)), "CPU Monitor: Logger is nil"},
      {NewCPUMonitor(mlog::Logger::Nop(), 1, nullptr, cmds, mtime::Duration(0)), "CPU Monitor: Load Queue is nil"},
      {NewCPUMonitor(mlog::Logger::Nop(), 1, q, nullptr, mtime::Duration(0)), "CPU Monitor: Undefined commands runner"},
  };
  for (auto& c : cases) {
    auto st = c.mon->Init();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // An interval of 0 is accepted, since Init puts the default in its place.
  EXPECT_TRUE(NewCPUMonitor(mlog::Logger::Nop(), 1, q, cmds, mtime::Duration(0))->Init());
}

TEST(CPUMonitorTest, UsageRoundsAndClamps) {
  // No samples average to 0. 44.5 rounds away from zero to 45. 100.6 rounds to 101 and -0.6 to -1,
  // so both are clamped with a warning, while 100.4 and 0.4 round into the range.
  struct Case {
    std::vector<double> samples;
    int64_t want;
    bool warns;
  } cases[] = {
      {{}, 0, false},    {{40, 50}, 45, false}, {{100.4}, 100, false}, {{100.6}, 100, true},
      {{-0.6}, 0, true}, {{44.5}, 45, false},   {{0.4}, 0, false},
  };
  for (const auto& c : cases) {
    auto q = std::make_shared<queue::Float64RingQueue>(100);
    for (double s : c.samples) q->Add(s);
    std::string log;
    auto mon = NewCPUMonitor(mlog::NewTestLogger(&log), 4, q, std::make_shared<FakeCommands>(), mtime::Duration(0));
    ASSERT_TRUE(mon->Init());
    EXPECT_EQ(mon->Usage(), c.want) << ::testing::PrintToString(c.samples);
    // The word is common to the warnings for high and low usage.
    EXPECT_EQ(log.find("Unexpected") != std::string::npos, c.warns) << log;
  }
}

class CPUMonitorRunTest : public ::testing::Test {
 protected:
  // The clocks set below refer to local variables of their test, so they must not stay in the
  // global Now for the next one.
  void TearDown() override { Now = mtime::Now; }
};

// The clock advances 10 s at each call, so each sample spans exactly 10 s.
TEST_F(CPUMonitorRunTest, SamplesTheLoadOfEachInterval) {
  std::mutex mu;
  int64_t ticks = 0;
  Now = [&] {
    std::lock_guard lock(mu);
    return mtime::Unix(1'000'000 + 10 * ticks++, 0);
  };
  auto cmds = std::make_shared<FakeCommands>();
  cmds->Push(sys::RunTime{1'000'000'000, 0});               // first reading
  cmds->Push(sys::RunTime{16'000'000'000, 5'000'000'000});  // +20 s CPU over 10 s on 4 CPUs: 50
  cmds->Push(std::nullopt);                                 // a failure counts as 100
  cmds->Push(sys::RunTime{20'000'000'000, 5'000'000'000});  // +4 s over the 20 s since the last good one: 5
  auto q = std::make_shared<RecordingQueue>();
  std::string log;
  // The interval of 1 ms only sets how soon real ticks come; the elapsed time in each sample is
  // taken from Now.
  auto mon = NewCPUMonitor(mlog::NewTestLogger(&log), 4, q, cmds, mtime::Duration(1'000'000));
  ASSERT_TRUE(mon->Init());
  auto signals = herdly::NewSignalQueue(1);
  merrors::Status result;
  std::thread run([&] { result = mon->Run(herdly::SignalReceiver(signals)); });
  while (q->Values().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent only after three samples are in, since a signal ends Run without taking another.
  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGINT)));
  run.join();
  EXPECT_TRUE(result);
  const std::vector<double> values = q->Values();
  // There may be more than three: once the script is used up, each further tick fails and adds 100
  // until the signal arrives.
  ASSERT_GE(values.size(), 3u);
  EXPECT_DOUBLE_EQ(values[0], 50);
  EXPECT_DOUBLE_EQ(values[1], 100);
  // CPU time grew from 21 s to 25 s. The failed sample took a clock reading but did not move the
  // baseline, so the span is from 10 s to 30 s: 4 / 20 / 4 * 100 = 5.
  EXPECT_DOUBLE_EQ(values[2], 5);
  EXPECT_NE(log.find("Could not lookup usage times"), std::string::npos);
  EXPECT_NE(log.find("\"component\":\"cpu_monitor\""), std::string::npos);
}

TEST_F(CPUMonitorRunTest, AFailedFirstReadingCountsAsZero) {
  std::mutex mu;
  int64_t ticks = 0;
  Now = [&] {
    std::lock_guard lock(mu);
    return mtime::Unix(10 * ticks++, 0);
  };
  auto cmds = std::make_shared<FakeCommands>();
  cmds->Push(std::nullopt);
  cmds->Push(sys::RunTime{5'000'000'000, 0});  // 5 s over 10 s on 1 CPU
  auto q = std::make_shared<RecordingQueue>();
  std::string log;
  auto mon = NewCPUMonitor(mlog::NewTestLogger(&log), 1, q, cmds, mtime::Duration(1'000'000));
  ASSERT_TRUE(mon->Init());
  auto signals = herdly::NewSignalQueue(1);
  std::thread run([&] { (void)mon->Run(herdly::SignalReceiver(signals)); });
  while (q->Values().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A different signal from the one in the test above; Run ends on it just the same.
  ASSERT_TRUE(signals->Send(herdly::NewDefaultSignal(SIGUSR1)));
  run.join();
  // Measured from a baseline of 0: 5 / 10 / 1 * 100 = 50.
  EXPECT_DOUBLE_EQ(q->Values()[0], 50);
  EXPECT_NE(log.find("Could not set first usage times"), std::string::npos);
}

TEST(CPUMonitorRealTimesTest, CommandReadsThisProcess) {
  auto t = sys::Command().GetRunTime();
  ASSERT_TRUE(t) << t.error().Message();
  // Zero is allowed, as a young process may not have been charged with measurable time yet.
  EXPECT_GE(t->user_ns + t->system_ns, 0);
}

}  // namespace
}  // namespace spedra::resourcemonitor
