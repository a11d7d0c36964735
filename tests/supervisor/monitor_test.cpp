// The service monitor (`orvane-spedra run`) as a real process. Its child is
// a stand-in shell script installed as bin/orvane-spedra: it answers
// "-version" with its version and, as `tool wrun`, records its start and
// then runs until SIGTERM, or exits at once (with status 2 when it is a
// crashing one, 0 when it is one that just quits). The monitor's period is shortened through the test-build
// switch, so relaunches come within a fraction of a second.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace spedra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTestBuildVar = "7F2E9A05B3C1D648";
constexpr const char* kTestBuildValue = "E4B9176C0A52F3D8";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0755)) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// What a stand-in does as `tool wrun`.
enum class Host { kServes, kCrashes, kQuits };

// A stand-in executable of `version`.
std::string StandIn(const std::string& version, Host host, const std::string& starts_file) {
  std::string s = "#!/bin/sh\nif [ \"$1\" = -version ]; then echo " + version + "; exit 0; fi\n";
  s += "echo \"" + version + " $*\" >> " + starts_file + "\n";
  s += "echo \"stand-in " + version + " running\"\n";
  if (host == Host::kCrashes) return s + "exit 2\n";
  if (host == Host::kQuits) return s + "exit 0\n";
  // It also ends when the monitor is gone (a failed test killed it).
  return s + "trap 'echo stand-in got TERM; exit 0' TERM\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n";
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

int Spawn(const std::vector<std::string>& args, const std::string& out_file) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.rfind("ORVANE_SPEDRA_", 0) == 0) continue;
    env_s.push_back(kv);
  }
  env_s.push_back(std::string(kTestBuildVar) + "=" + kTestBuildValue);
  env_s.push_back("ORVANE_SPEDRA_TEST_RUN_PERIOD_MS=200");
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spedra-monitor-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The configuration file comes first: with a stand-in installed, every
    // command but `run` would be handed to it.
    const std::string cmd =
        std::string(ORVANE_SPEDRA_BINARY) + " config set --persist " + dir_ + " NoAutoUpdates true > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
    fs::create_directories(Bin());
    starts_ = dir_ + "/starts";
  }
  void TearDown() override {
    if (monitor_ > 0) {
      ::kill(monitor_, SIGKILL);
      WaitStatus(monitor_);
    }
    fs::remove_all(dir_);
  }
  std::string Bin() const { return dir_ + "/bin"; }
  std::string RunLog() const { return ReadFile(dir_ + "/log/orvane-spedra.run.log"); }
  std::vector<std::string> Starts() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(starts_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void StartMonitor() {
    monitor_ = Spawn({ORVANE_SPEDRA_BINARY, "run", "--persist", dir_, "--http-port", "1"}, dir_ + "/monitor.out");
    ASSERT_GT(monitor_, 0);
  }
  // SIGTERM, then the monitor's exit status.
  int StopMonitor() {
    ::kill(monitor_, SIGTERM);
    const int st = WaitStatus(monitor_);
    monitor_ = -1;
    return st;
  }

  std::string dir_;
  std::string starts_;
  pid_t monitor_ = -1;
};

TEST_F(MonitorTest, SwapsInTheNextVersionKeepingThePreviousAndStopsCleanlyOnSIGTERM) {
  WriteFile(Bin() + "/orvane-spedra", StandIn("v1", Host::kServes, starts_));
  WriteFile(Bin() + "/orvane-spedra-next", StandIn("v2", Host::kServes, starts_), fs::perms(0600));
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return !Starts().empty(); })) << ReadFile(dir_ + "/monitor.out");
  // The child is the new version, with the monitor's own arguments.
  EXPECT_EQ(Starts()[0], "v2 tool wrun --persist " + dir_ + " --http-port 1");
  EXPECT_FALSE(fs::exists(Bin() + "/orvane-spedra-next"));
  EXPECT_NE(ReadFile(Bin() + "/orvane-spedra-previous").find("echo v1"), std::string::npos);
  EXPECT_NE(ReadFile(Bin() + "/orvane-spedra").find("echo v2"), std::string::npos);
  EXPECT_EQ(fs::status(Bin() + "/orvane-spedra").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(dir_ + "/runtime/orvane-spedra.pid"), std::to_string(monitor_));
  const std::string log = RunLog();
  EXPECT_NE(log.find(R"("msg":"run start")"), std::string::npos);
  EXPECT_NE(log.find(R"("msg":"upgrading Orvane Spedra versions","newVersion":"v2","oldVersion":"v1")"),
            std::string::npos)
      << log;
  // The child's standard output lands in the run log.
  ASSERT_TRUE(WaitFor([&] { return RunLog().find("stand-in v2 running") != std::string::npos; }));

  EXPECT_EQ(StopMonitor(), 0);
  EXPECT_NE(RunLog().find("stand-in got TERM"), std::string::npos);
  EXPECT_NE(RunLog().find(R"("msg":"Orvane Spedra exited cleanly")"), std::string::npos) << RunLog();
  EXPECT_EQ(Starts().size(), 1u);
  // The new host ended within seconds of its start, but because of the
  // stop: that is no failed start.
  EXPECT_EQ(RunLog().find("failed its start"), std::string::npos) << RunLog();
}

TEST_F(MonitorTest, ANextWithoutAnEarlierExecutableJustBecomesTheCurrentOne) {
  WriteFile(Bin() + "/orvane-spedra-next", StandIn("v2", Host::kServes, starts_));
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return !Starts().empty(); }));
  EXPECT_FALSE(fs::exists(Bin() + "/orvane-spedra-previous"));
  const std::string log = RunLog();
  EXPECT_EQ(log.find("upgrading"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("level":"error")"), std::string::npos) << log;
  EXPECT_EQ(StopMonitor(), 0);
}

TEST_F(MonitorTest, ACrashedChildIsLaunchedAgainAtTheNextTick) {
  WriteFile(Bin() + "/orvane-spedra", StandIn("v1", Host::kCrashes, starts_));
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return Starts().size() >= 3; })) << RunLog();
  EXPECT_NE(RunLog().find(R"("msg":"Orvane Spedra run error","error":"exit status 2")"), std::string::npos) << RunLog();
  EXPECT_EQ(StopMonitor(), 0);
}

TEST_F(MonitorTest, ANextThatCannotTellItsVersionIsRefused) {
  WriteFile(Bin() + "/orvane-spedra", StandIn("v1", Host::kServes, starts_));
  // Truncated downloads and other garbage: neither answers "-version".
  WriteFile(Bin() + "/orvane-spedra-next", "#!/bin/sh\nexit 1\n");
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return !Starts().empty(); }));
  EXPECT_EQ(Starts()[0].substr(0, 3), "v1 ");
  EXPECT_FALSE(fs::exists(Bin() + "/orvane-spedra-next"));
  EXPECT_FALSE(fs::exists(Bin() + "/orvane-spedra-previous"));
  EXPECT_NE(RunLog().find(R"("msg":"refusing orvane-spedra-next")"), std::string::npos) << RunLog();
  EXPECT_EQ(StopMonitor(), 0);
}

// A swapped-in executable whose host ends on its own right after every
// start, with an error or with status 0, is replaced by the previous one
// after three such starts; the log gives the reason.
TEST_F(MonitorTest, ASwappedInExecutableThatKeepsFailingItsStartIsRolledBack) {
  struct Case {
    Host host;
    std::string reason;  // the start of the rollback line's reason
  } cases[] = {
      {Host::kCrashes, "exit status 2"},
      {Host::kQuits, "it ended with status 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove(starts_);
    fs::remove_all(dir_ + "/log");
    WriteFile(Bin() + "/orvane-spedra", StandIn("v1", Host::kServes, starts_));
    WriteFile(Bin() + "/orvane-spedra-next", StandIn("v2", c.host, starts_));
    StartMonitor();
    // Three failed starts of v2, then v1 again, and it stays.
    ASSERT_TRUE(WaitFor([&] {
      const auto s = Starts();
      return !s.empty() && s.back().substr(0, 3) == "v1 ";
    })) << RunLog();
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 4u) << RunLog();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(starts[i].substr(0, 3), "v2 ");
    EXPECT_NE(ReadFile(Bin() + "/orvane-spedra").find("echo v1"), std::string::npos);
    const std::string log = RunLog();
    EXPECT_NE(log.find(R"("msg":"rolled back to orvane-spedra-previous","error":"the swapped-in executable failed 3 )"
                       R"(times right after its start: )" +
                       c.reason),
              std::string::npos)
        << log;
    // Each counted start is logged with its reason and its number.
    for (int n = 1; n <= 3; ++n) {
      EXPECT_NE(log.find(R"("msg":"swapped-in executable failed its start","error":")" + c.reason), std::string::npos)
          << log;
      EXPECT_NE(log.find("\"failures\":" + std::to_string(n) + ","), std::string::npos) << log;
    }
    EXPECT_EQ(StopMonitor(), 0);
  }
}

TEST_F(MonitorTest, SIGHUPChangesNothing) {
  WriteFile(Bin() + "/orvane-spedra", StandIn("v1", Host::kServes, starts_));
  StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return RunLog().find("stand-in v1 running") != std::string::npos; }));
  ::kill(monitor_, SIGHUP);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(RunLog().find("got TERM"), std::string::npos);
  EXPECT_EQ(StopMonitor(), 0);
}

}  // namespace
}  // namespace spedra
