// `tool load-test` and `tool load-test-client` as a user runs them, with
// signals sent mid-run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/orvane-spedra/process_test_util.h"
#include "internal/loadtest/test_util.h"

namespace spedra::loadtest {
namespace {

using orvane_spedra::testing::CleanEnvironment;
using orvane_spedra::testing::Cli;
using orvane_spedra::testing::kBinary;
using orvane_spedra::testing::ReadText;
using orvane_spedra::testing::TempDir;
using orvane_spedra::testing::WriteText;
using ::testing::HasSubstr;
using testing::LogEntries;
using testing::ServingClient;

// The executable as a child whose standard error is read line by line.
class Child {
 public:
  // Only descriptors 0 and 2 are replaced, so the child's standard output remains that of the
  // test.
  explicit Child(std::vector<std::string> args) {
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copy on 2 lacks the close-on-exec flag, while both original pipe ends close when the
    // child starts.
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Inserted before argv is built, because inserting moves the strings that argv points into.
    args.insert(args.begin(), kBinary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = CleanEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kBinary, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    // The parent's write end is closed by now, so a read can report the end once the child's side
    // is gone.
    fd_ = err[0];
  }
  ~Child() {
    // After a completed Wait pid_ is -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // Reads standard error until a line holds `text` (true) or it ends, or a
  // minute passes.
  bool ReadUntil(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      // Searches everything gathered so far, so text split across two reads is found, and text
      // that arrived before this call matches at once.
      if (err_.find(text) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop recheck its deadline while the child is silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return err_.find(text) != std::string::npos;
      err_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  // Call it only before Wait has reaped the child, while pid_ still names it.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Reads the rest and waits for the exit status (-1 after a minute).
  int Wait() {
    (void)ReadUntil("\x01never");
    int status = 0;
    // The read above has drained the pipe, so the child cannot block on a full one while exiting.
    // This is a second minute on top of that read's own, so -1 can take about two.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // pid_ is kept here, so the destructor still kills and reaps the child.
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A child killed by SIGINT gives 128 + 2 = 130, so a result of 0 shows that it handled the
    // interrupt and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string err_;
};

class LoadTestCommandTest : public testing::StoreServiceTest {};

TEST_F(LoadTestCommandTest, ControllerStoppedByInterruptEndsBothPhasesAndExitsZero) {
  ServingClient c;
  TempDir tmp;
  // Auto-scaling loop jobs with a 20 s span: only the interrupt ends them
  // this early.
  WriteText(tmp / "loadtest.cfg", R"({"Name":"e2e","Clients":["127.0.0.1:)" + std::to_string(c.port()) +
                                      R"("],"Target":")" + target() +
                                      R"(","NamespacePrefixes":["p"],"ItemCount":20,"ItemSizes":["100% 100-200"],)"
                                      R"("Span":"20s","RequestTimeout":"10s","GetJobs":-1,"GetConcurrency":2})");
  Child child({"tool", "load-test", tmp / "loadtest.cfg"});
  ASSERT_TRUE(child.ReadUntil("\"msg\":\"initial get jobs started; now auto-scaling\"")) << child.err();
  // Waits until the client has logged a get job too, so the interrupt lands while the get phase is
  // under way on both sides.
  ASSERT_TRUE(c.WaitForLog("\"msg\":\"launched get job\""));
  const auto started = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.err();
  // Well before the span's end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // Wait has read standard error to its end, so err() now holds the whole log and entries can be
  // counted.
  const auto puts = LogEntries(child.err(), "put jobs complete");
  ASSERT_EQ(puts.size(), 1u) << child.err();
  EXPECT_EQ(puts[0]["count"], 20);
  EXPECT_EQ(puts[0]["success_count"], 20);
  // rfind with position 0 can match only at the start, so this tests for a prefix: the configured
  // Name and an underscore.
  EXPECT_EQ(puts[0]["test_id"].get<std::string>().rfind("e2e_", 0), 0u);
  EXPECT_EQ(LogEntries(child.err(), "get jobs complete").size(), 1u);
  // An interrupted run must not report that auto-scaling reached its own end.
  EXPECT_TRUE(LogEntries(child.err(), "auto-scaling done").empty());
}

TEST_F(LoadTestCommandTest, ClientListensOnLoopbackWithoutAnAddressAndStopsOnInterrupt) {
  // The address names no host, and port 0 lets the system choose a free one, so only the ready
  // entry tells where the client listens.
  Child child({"tool", "load-test-client", ":0"});
  ASSERT_TRUE(child.ReadUntil("\"msg\":\"load test client ready\"")) << child.err();
  const auto ready = LogEntries(child.err(), "load test client ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_THAT(ready[0]["addr"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.err();
}

TEST(LoadTestCreateTest, CreateWritesTheDefaultsOnlyOnce) {
  TempDir tmp;
  const std::string path = tmp / "loadtest.cfg";
  auto first = Cli({"tool", "load-test", "--create", path});
  EXPECT_EQ(first.status, 0) << first.err;
  // Kept to show below that the refused second call left the file's text unchanged.
  const std::string text = ReadText(path);
  EXPECT_THAT(text, HasSubstr("\"Span\": \"1h0m0s\""));
  auto second = Cli({"tool", "load-test", "--create", path});
  // The existing file must be reported as a failure, with exit status 1 and the exact message
  // below.
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "\"" + path + "\" file already exists; please remove the file first if you wish to recreate it\n");
  EXPECT_EQ(ReadText(path), text);
}

}  // namespace
}  // namespace spedra::loadtest
