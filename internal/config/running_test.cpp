#include "internal/config/running.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace spedra::config
