#include "pkg/mlog/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mlog/sink.h"

namespace spedra::mlog {
namespace {

// A flood of one kind of refusal gives one line per interval, which counts
// the events it stands for; another kind has lines of its own.
TEST(LineThrottleTest, OneLinePerIntervalAndKind) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = NewTestLogger(sink);
  LineThrottle throttle(std::chrono::milliseconds(300));
  EXPECT_TRUE(throttle.Error(log, "connection refused", {String("remote", "a")}));
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(throttle.Error(log, "connection refused", {String("remote", "b")}));
  EXPECT_TRUE(throttle.Error(log, "error starting request", {}));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_TRUE(throttle.Error(log, "connection refused", {String("remote", "c")}));
  std::vector<std::string> lines;
  for (const auto& l : sink->Lines()) {
    if (!l.empty()) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("msg":"connection refused","remote":"a","refused":1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"error starting request","refused":1)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("msg":"connection refused","remote":"c","refused":501)"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace spedra::mlog
