#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/test_util.h"

extern char** environ;

namespace spedra::config {
namespace {

using namespace spedra::config::testing;

std::string Payload(int64_t n) {
  std::string out;
  for (int i = 0; i < 400; ++i) out += "protobuf://host-" + std::to_string(n) + ":1234 ";
  return out;
}

// Loads one file of the directory and checks that it holds one complete
// generation; returns the generation.
int64_t LoadGeneration(const std::string& dir, const std::string& name) {
  auto cfg = GetConfigAs(dir, name, true);
  EXPECT_TRUE(cfg) << name << ": " << cfg.error().Message();
  if (!cfg) return -1;
  const Config& c = **cfg;
  const int64_t n = c.LastUsedHTTPPort;
  if (n == 0) {
    EXPECT_EQ(c.AgentID, "");
  } else {
    const std::string gen = "gen-" + std::to_string(n);
    EXPECT_EQ(c.AgentID, gen);
    EXPECT_EQ(c.AgentName, gen);
    EXPECT_EQ(c.ProtobufForwardPuts, Payload(n));
  }
  return n;
}

class CrashTest : public TempDirTest {};

TEST_F(CrashTest, KilledSavesAlwaysLeaveAWholeFile) {
  {
    auto cfg = GetConfig(dir_);
    ASSERT_TRUE(cfg);
    ASSERT_TRUE((*cfg)->Save());
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 80000);
  const std::string file = Path("orvane-spedra.cfg");
  int64_t last = 0;
  int advanced = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string helper = CONFIG_CRASH_HELPER;
    char* args[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(dir_.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, args, environ), 0);
    if (round == 0) {
      // The first helper finishes a save before it is killed, however slow
      // the machine is to start it, so the saves surely advance.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        auto cfg = GetConfigAs(dir_, "orvane-spedra.cfg", true);
        if ((cfg && (*cfg)->LastUsedHTTPPort > 0) || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper stopped by itself: " << status;

    // The file is never missing and always holds one whole generation, the
    // same as before or a later one.
    ASSERT_TRUE(fs::exists(file));
    const int64_t n = LoadGeneration(dir_, "orvane-spedra.cfg");
    EXPECT_GE(n, last);
    if (n > last) ++advanced;
    last = n;
    if (fs::exists(file + ".previous")) {
      const int64_t p = LoadGeneration(dir_, "orvane-spedra.cfg.previous");
      EXPECT_LE(p, n);
    }
  }
  // Saves went on between the kills.
  EXPECT_GT(advanced, 0);
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    leftovers += e.path().filename().string().rfind(".orvane-spedra.cfg.", 0) == 0 ? 1 : 0;
  }
  RecordProperty("generations", static_cast<int>(last));
  RecordProperty("interrupted_saves", leftovers);
}

}  // namespace
}  // namespace spedra::config
