// Drives herdly_e2e_program with real signals and reads its JSON log.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The program with its standard output on a pipe, read line by line.
class Program {
 public:
  Program() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* argv[] = {const_cast<char*>(HERDLY_E2E_PROGRAM), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, HERDLY_E2E_PROGRAM, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        pending.append(buf, n);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
    });
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  void Signal(int signal) { ASSERT_EQ(kill(pid_, signal), 0); }

  // Waits until `pred` holds for the lines read so far.
  bool WaitFor(const std::function<bool(const std::vector<json>&)>& pred, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(ParseAll()); });
  }

  // The exit status, or nullopt if the program did not end in time.
  std::optional<int> Wait(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        reader_.join();
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::vector<json> Lines() const {
    std::lock_guard lock(mu_);
    return ParseAll();
  }

 private:
  std::vector<json> ParseAll() const {  // needs mu_ held
    std::vector<json> out;
    for (const auto& l : lines_) out.push_back(json::parse(l, nullptr, /*allow_exceptions=*/false));
    return out;
  }

  pid_t pid_ = 0;
  bool exited_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

bool IsMsg(const json& j, const char* msg) { return j.is_object() && j.value("msg", "") == msg; }

int Count(const std::vector<json>& lines, const char* msg, const std::string& signal = "") {
  int n = 0;
  for (const auto& j : lines) {
    if (IsMsg(j, msg) && (signal.empty() || j.value("signal", "") == signal)) ++n;
  }
  return n;
}

TEST(HerdlyEndToEnd, RealSignalsThroughTheDirector) {
  Program p;
  ASSERT_TRUE(p.WaitFor([](const auto& lines) { return Count(lines, "first run") == 1; }));
  // Pace the signals: one sent while the same one is still pending would be
  // merged into it. Wait until both listening workers have logged each.
  auto seen = [&](const std::string& signal, int n) {
    return p.WaitFor([&](const auto& lines) {
      return Count(lines, "signal", signal) >= n && Count(lines, "ignoring signal", signal) >= n;
    });
  };
  p.Signal(SIGHUP);
  ASSERT_TRUE(seen("hangup", 1));
  p.Signal(SIGHUP);
  ASSERT_TRUE(seen("hangup", 2));
  p.Signal(SIGTERM);
  ASSERT_TRUE(seen("terminated", 1));
  // A second stop while the first is in progress: no effect at all.
  p.Signal(SIGINT);

  // A hang guard, not a speed check: the stop takes about 2.5 s.
  const std::optional<int> status = p.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal: " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);

  std::vector<std::string> logger_saw, stubborn_saw, errors;
  std::optional<json> done;
  for (const auto& j : p.Lines()) {
    ASSERT_TRUE(j.is_object()) << "a line that is not JSON";
    if (IsMsg(j, "signal")) logger_saw.push_back(j.value("signal", ""));
    if (IsMsg(j, "ignoring signal")) stubborn_saw.push_back(j.value("signal", ""));
    if (IsMsg(j, "worker error")) errors.push_back(j.value("error", ""));
    if (IsMsg(j, "done")) done = j;
  }
  EXPECT_THAT(logger_saw, ElementsAre("hangup", "hangup", "terminated"));
  EXPECT_THAT(stubborn_saw, UnorderedElementsAre("hangup", "hangup", "terminated"));
  EXPECT_THAT(errors, ElementsAre("signal: terminated", "Failed to finish shutting down in time 2s"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value("errors", -1), 2);
  EXPECT_GT(done->value("fuzzy_runs", 0), 0) << done->dump();
}

}  // namespace
