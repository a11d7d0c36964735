#include "internal/config/running.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace spedra::config {
namespace {

// Readers in many threads see whole snapshots while updates are published:
// two fields that every update changes together never disagree.
TEST(RunningConfigTest, ReadersSeeWholeSnapshotsWhileUpdatesArePublished) {
  ConfigPtr initial = NewConfig();
  initial->HTTPPort = 0;
  initial->LastUsedHTTPPort = 0;
  RunningConfig running(*initial);
  initial->HTTPPort = 99;  // the holder took a copy
  EXPECT_EQ(running.Load()->HTTPPort, 0);

  constexpr int kUpdates = 2000;
  std::atomic<bool> done{false};
  std::atomic<int64_t> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load()) {
        auto cfg = running.Load();
        if (cfg->HTTPPort != cfg->LastUsedHTTPPort || cfg->HTTPPort < last) torn++;
        last = cfg->HTTPPort;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kUpdates / 2; ++i) {
        running.Update([](Config& c) {
          c.HTTPPort++;
          c.LastUsedHTTPPort = c.HTTPPort;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(running.Load()->HTTPPort, kUpdates);  // no update lost
}

// A thread that loaded a snapshot before an update sees the update at its
// next load, and each holder's snapshots stay its own when one thread
// reads several.
TEST(RunningConfigTest, ALoadAfterAnUpdateSeesIt) {
  ConfigPtr initial = NewConfig();
  initial->HTTPPort = 1;
  RunningConfig a(*initial);
  initial->HTTPPort = 2;
  RunningConfig b(*initial);
  EXPECT_EQ(a.Load()->HTTPPort, 1);
  EXPECT_EQ(b.Load()->HTTPPort, 2);
  EXPECT_EQ(a.Load()->HTTPPort, 1);

  std::atomic<int> step{0};
  std::thread reader([&] {
    EXPECT_EQ(a.Load()->HTTPPort, 1);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(a.Load()->HTTPPort, 10);
    EXPECT_EQ(b.Load()->HTTPPort, 2);
    EXPECT_EQ(a.Load()->HTTPPort, 10);
  });
  while (step.load() != 1) std::this_thread::yield();
  a.Update([](Config& c) { c.HTTPPort = 10; });
  step = 2;
  reader.join();
  EXPECT_EQ(a.Load()->HTTPPort, 10);

  // A holder made where another one was finds nothing of the old one's.
  ConfigPtr other = NewConfig();
  other->HTTPPort = 5;
  auto c = std::make_unique<RunningConfig>(*other);
  EXPECT_EQ(c->Load()->HTTPPort, 5);
  c.reset();
  c = std::make_unique<RunningConfig>(*initial);
  EXPECT_EQ(c->Load()->HTTPPort, 2);
}

}  // namespace
}  // namespace spedra::config
