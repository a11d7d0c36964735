/*
 * Checks the logger set-up by comparing what reaches the sink with what reaches the rings. Most
 * tests log through the root logger into a MemorySink and a real ring and read both back; where
 * the order of delivery matters, JournalRing and JournalSink write into one shared Journal
 * instead. A fixed clock makes lines predictable byte for byte. CoreTee is also driven directly,
 * with an encoder that fails, and NewID is tested for its first value and under threads.
 */
#include "pkg/i15n/logger_setup.h"
#include "pkg/mtime/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <set>
#include <thread>

namespace spedra::i15n {
namespace {

using std::chrono::system_clock;
using testing::ElementsAre;
using testing::IsEmpty;

// The variable has to be set before mtime is told of the change, so that it picks up the new zone.
void SetTZ(const char* tz) {
  setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  mtime::LocalZoneChanged();
}

// 2024-03-05T13:07:09.042 UTC.
system_clock::time_point March5() {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(1709644029) +
                                                                                     std::chrono::milliseconds(42)));
}

// Records ring and sink writes in one sequence, to see which came first.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  // Takes the string by value and moves it in under the lock, so the order of events is the order
  // in which the calls got the mutex.
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
};

// Only Add matters here: it records the line with the ring's name in front. Reading back and
// resizing do nothing.
class JournalRing : public queue::RingQueue {
 public:
  JournalRing(std::shared_ptr<Journal> j, std::string name) : j_(std::move(j)), name_(std::move(name)) {}
  void Add(std::string line) override { j_->Add(name_ + ":" + line); }
  int Messages(queue::RingWriter&, bool) override { return 0; }
  void SetSize(int) override {}

 private:
  std::shared_ptr<Journal> j_;
  std::string name_;
};

class JournalSink : public mlog::Sink {
 public:
  explicit JournalSink(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  merrors::Status Write(std::string_view data) override {
    j_->Add("sink:" + std::string(data));
    return {};
  }
  merrors::Status Sync() override { return {}; }

 private:
  std::shared_ptr<Journal> j_;
};

// Passing false leaves the lines in the ring, so a test can call this again and still see the
// earlier ones. The writer reports the full size as taken.
std::vector<std::string> RingLines(queue::RingQueue& ring) {
  std::vector<std::string> lines;
  queue::RingWriterFunc w([&](std::string_view s) -> merrors::Result<size_t> {
    lines.emplace_back(s);
    return s.size();
  });
  ring.Messages(w, false);
  return lines;
}

TEST(LoggerSetupTest, GoldenLineInSinkAndRingWithComponentFields) {
  SetTZ("Europe/Berlin");
  auto sink = std::make_shared<mlog::MemorySink>();
  auto ring = queue::NewStringRingQueue(10);
  LoggerSetup setup = NewLoggerSetup(false, {ring}, sink);
  mlog::Logger root = setup.logger.WithClock(mlog::FixedClock(March5()));
  mlog::Logger cache = root.With({mlog::String("component", "cache"), mlog::Uint("subprocess_id", 4)});
  cache.Error("commit failed", {mlog::Err(merrors::Error("disk full")), mlog::Int("pending", 100)});

  // Berlin is one hour ahead of UTC in March before summer time, so 13:07 UTC is written as 14:07
  // with +0100. Fields given to With come before those of the call itself.
  const std::string want =
      R"({"level":"error","ts":"2024-03-05T14:07:09.042+0100","msg":"commit failed","component":"cache","subprocess_id":4,"error":"disk full","pending":100})"
      "\n";
  EXPECT_EQ(sink->Text(), want);
  EXPECT_THAT(RingLines(*ring), ElementsAre(want));

  // The zone is changed while the logger is in use, and the next line must follow it, with Z for
  // UTC.
  SetTZ("UTC");
  root.Info("utc");
  EXPECT_THAT(RingLines(*ring).back(),
              testing::StartsWith(R"({"level":"info","ts":"2024-03-05T13:07:09.042Z","msg":"utc"})"));
}

TEST(LoggerSetupTest, DebugOffDropsDebugEverywhereAndRingsComeFirst) {
  auto journal = std::make_shared<Journal>();
  LoggerSetup setup =
      NewLoggerSetup(false, {std::make_shared<JournalRing>(journal, "ring")}, std::make_shared<JournalSink>(journal));
  EXPECT_EQ(setup.level->Get(), mlog::Level::kInfo);
  mlog::Logger log = setup.logger.WithClock(mlog::FixedClock(March5()));
  log.Debug("hidden");
  EXPECT_THAT(journal->events, IsEmpty());
  log.Info("shown");
  ASSERT_EQ(journal->events.size(), 2u);
  EXPECT_THAT(journal->events[0], testing::StartsWith("ring:{\"level\":\"info\""));
  // Both prefixes are five characters long, so cutting them off leaves the bare lines, which must
  // be identical.
  EXPECT_EQ(journal->events[0].substr(5), journal->events[1].substr(5));
  EXPECT_THAT(journal->events[1], testing::StartsWith("sink:"));
}

TEST(LoggerSetupTest, TwoRingsInListOrder) {
  auto journal = std::make_shared<Journal>();
  LoggerSetup setup = NewLoggerSetup(
      true, {std::make_shared<JournalRing>(journal, "first"), std::make_shared<JournalRing>(journal, "second")},
      std::make_shared<JournalSink>(journal));
  setup.logger.Debug("a");
  setup.logger.Warn("b");
  // Two log calls with three receivers each give six events: the rings in list order, then the
  // sink.
  ASSERT_EQ(journal->events.size(), 6u);
  const char* order[] = {"first:", "second:", "sink:", "first:", "second:", "sink:"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_THAT(journal->events[i], testing::StartsWith(order[i])) << i;
    EXPECT_THAT(journal->events[i], testing::HasSubstr(i < 3 ? R"("msg":"a")" : R"("msg":"b")"));
  }
}

TEST(LoggerSetupTest, LevelChangesAfterStart) {
  {
    // Started at info, lowered to debug: debug lines go to the sink only.
    auto sink = std::make_shared<mlog::MemorySink>();
    auto ring = queue::NewStringRingQueue(10);
    LoggerSetup setup = NewLoggerSetup(false, {ring}, sink);
    setup.level->Set(mlog::Level::kDebug);
    EXPECT_TRUE(setup.logger.Enabled(mlog::Level::kDebug));
    setup.logger.Debug("d");
    setup.logger.Info("i");
    ASSERT_EQ(sink->Lines().size(), 2u);
    EXPECT_THAT(sink->Lines()[0], testing::HasSubstr(R"("msg":"d")"));
    // The ring copies from the starting level on, here info, so lowering the level later does not
    // let debug lines into it.
    std::vector<std::string> in_ring = RingLines(*ring);
    ASSERT_EQ(in_ring.size(), 1u);
    EXPECT_THAT(in_ring[0], testing::HasSubstr(R"("msg":"i")"));
  }
  {
    // Started at debug, raised to info: debug lines go nowhere.
    auto sink = std::make_shared<mlog::MemorySink>();
    auto ring = queue::NewStringRingQueue(10);
    LoggerSetup setup = NewLoggerSetup(true, {ring}, sink);
    EXPECT_EQ(setup.level->Get(), mlog::Level::kDebug);
    setup.level->Set(mlog::Level::kInfo);
    setup.logger.Debug("d");
    // Info passes the raised level and also lies above the starting level of debug, so it reaches
    // both sides.
    setup.logger.Info("i");
    EXPECT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(RingLines(*ring).size(), 1u);
    // Raised to error: warnings reach neither.
    setup.level->Set(mlog::Level::kError);
    setup.logger.Warn("w");
    EXPECT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(RingLines(*ring).size(), 1u);
  }
}

// A line of 65536 bytes, newline included, is the longest that the ring keeps; the sink takes
// longer ones as well.
TEST(LoggerSetupTest, RingLineSizeLimitAppliesToRingsOnly) {
  auto sink = std::make_shared<mlog::MemorySink>();
  auto ring = queue::NewStringRingQueue(10);
  LoggerSetup setup = NewLoggerSetup(false, {ring}, sink);
  mlog::Logger log = setup.logger.WithClock(mlog::FixedClock(March5()));
  log.Info("");
  // The length of a line with an empty message. The fixed clock keeps it constant, so the message
  // length can be chosen to hit the limit exactly: in UTC it is 58 bytes, and 65478 letters then
  // make 65536.
  const size_t empty_line = sink->Text().size();
  sink->Clear();
  queue::BufferRingWriter drain;
  // Passing true empties the ring, so the measuring line is not counted below.
  ring->Messages(drain, true);

  log.Info(std::string(65536 - empty_line, 'x'));
  log.Info(std::string(65537 - empty_line, 'y'));
  std::vector<std::string> writes = sink->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 65536u);
  EXPECT_EQ(writes[1].size(), 65537u);
  std::vector<std::string> in_ring = RingLines(*ring);
  ASSERT_EQ(in_ring.size(), 1u);
  EXPECT_EQ(in_ring[0], writes[0]);
}

TEST(LoggerSetupTest, NoRingsAndFailingSink) {
  auto sink = std::make_shared<mlog::MemorySink>();
  LoggerSetup setup = NewLoggerSetup(false, {}, sink);
  // Without rings the tee has no function to call; logging, also through a derived logger, must
  // still reach the sink.
  setup.logger.With({mlog::String("component", "x")}).Info("plain");
  EXPECT_EQ(sink->Lines().size(), 1u);

  auto ring = queue::NewStringRingQueue(3);
  LoggerSetup with_ring = NewLoggerSetup(false, {ring}, sink);
  // The ring gets its copy from a core of its own, so a sink that refuses writes does not cost the
  // ring its line.
  sink->FailWrites(merrors::Error("disk gone"));
  with_ring.logger.Error("still in the ring");
  EXPECT_EQ(RingLines(*ring).size(), 1u);
  EXPECT_TRUE(with_ring.logger.Sync());
}

// Fails on every entry and leaves the output string alone, which forces CoreTee::Write onto its
// fallback line.
class FailingEncoder : public mlog::Encoder {
 public:
  std::unique_ptr<mlog::Encoder> Clone() const override { return std::make_unique<FailingEncoder>(); }
  void AddFields(std::span<const mlog::Field>) override {}
  merrors::Status EncodeEntry(const mlog::Entry&, std::span<const mlog::Field>, std::string&) const override {
    return merrors::Fail(merrors::Error("cannot encode"));
  }
};

TEST(CoreTeeTest, EncodingFailureGivesDescriptionLineAndNoError) {
  SetTZ("UTC");
  auto sink = std::make_shared<mlog::MemorySink>();
  auto level = std::make_shared<mlog::AtomicLevel>(mlog::Level::kInfo);
  std::vector<std::string> copied;
  auto enc = std::make_shared<FailingEncoder>();
  CoreTee tee(
      mlog::NewIOCore(enc, sink, level), enc, mlog::Level::kInfo,
      [&](std::string line) { copied.push_back(std::move(line)); }, sink, level);
  mlog::Entry e;
  e.level = mlog::Level::kWarn;
  e.time = March5();
  e.message = "hello";
  // Write is called directly, past Check, and must report success although the encoder failed.
  EXPECT_TRUE(tee.Write(e, {}));
  EXPECT_THAT(copied, ElementsAre("2024-03-05T13:07:09.042Z warn hello cannot encode\n"));

  mlog::CheckedEntry checked;
  tee.Check(e, checked);
  // The tee comes first and the wrapped output core second, which is what puts the rings ahead of
  // the sink.
  ASSERT_EQ(checked.Cores().size(), 2u);
  EXPECT_EQ(checked.Cores()[0], &tee);
  // Debug lies below both the tee's threshold and the output core's level, so neither core may be
  // listed.
  mlog::Entry debug_entry = e;
  debug_entry.level = mlog::Level::kDebug;
  mlog::CheckedEntry none;
  tee.Check(debug_entry, none);
  EXPECT_TRUE(none.Empty());
}

TEST(NewIDTest, StartsAtOneInAFreshProcess) {
  // The threadsafe style runs the test binary anew for the child, so its counter starts at zero
  // whatever earlier tests in this process have drawn.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        uint64_t a = NewID();
        uint64_t b = NewID();
        uint64_t c = NewID();
        _exit(a == 1 && b == 2 && c == 3 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(NewIDTest, UniqueAndGaplessAcrossThreads) {
  std::mutex mu;
  std::vector<uint64_t> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<uint64_t> mine;
      for (int i = 0; i < 1000; ++i) mine.push_back(NewID());
      for (size_t i = 1; i < mine.size(); ++i) EXPECT_GT(mine[i], mine[i - 1]);
      // The lock is taken only after the loop, so that the NewID calls really run against each
      // other.
      std::lock_guard<std::mutex> lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> unique(all.begin(), all.end());
  ASSERT_EQ(unique.size(), 8000u);
  // 8000 different numbers that span 7999 leave no gap. The lowest need not be 1, since other
  // tests in the process may have drawn numbers before.
  EXPECT_EQ(*unique.rbegin() - *unique.begin(), 7999u);
  EXPECT_GE(*unique.begin(), 1u);
}

}  // namespace
}  // namespace spedra::i15n
