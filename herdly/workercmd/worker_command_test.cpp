#include "herdly/workercmd/worker_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "herdly/shutdown_signal.h"
#include "herdly/workerwrappers/wrappers.h"
#include "pkg/msync/thread.h"

namespace spedra::herdly::workercmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Text(const merrors::Status& s) { return s ? "success" : s.error().Message(); }

Command Shell(std::string script, Output out = Output::Inherit()) {
  return Command{.path = "/bin/sh",
                 .args = {"-c", std::move(script)},
                 .env = std::nullopt,
                 .standard_output = out,
                 .standard_error = Output::Inherit()};
}

// Reads what the child wrote into a pipe, once every writer has closed it.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWriteEnd();
    close(fds_[0]);
  }
  Output WriteEnd() const { return Output::Fd(fds_[1]); }
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // Reads until what was read so far contains `text`; false when it did
  // not come within the time-out (or the pipe ended without it).
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) return false;
      read_.append(buf, n);
    }
    return true;
  }
  // Everything the child wrote, once every writer has closed the pipe.
  std::string ReadAll() {
    CloseWriteEnd();
    char buf[512];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) read_.append(buf, n);
    return read_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string read_;  // read so far
};

// Generous deadlines: these fail a broken run in seconds, and never pass a
// slow but sound one as broken.
bool ProcessGone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t WaitForPid(const WorkerCommand& w) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (w.Pid() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return w.Pid();
}

// A fresh directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "workercmd_test.XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(WorkerCommandTest, WithoutACommand) {
  WorkerCommand w("child", std::nullopt);
  EXPECT_EQ(Text(w.Init()), "Cannot init 'child': command is nil");
  EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "Cannot run 'child' command is nil");
  EXPECT_EQ(Text(w.Cleanup()), "Cannot cleanup 'child': command is nil");
}

TEST(WorkerCommandTest, NeverStarted) {
  WorkerCommand w("child", Shell("exit 0"));
  EXPECT_EQ(Text(w.Init()), "success");
  EXPECT_EQ(Text(w.Cleanup()), "Cannot cleanup 'child': process not found");
}

TEST(WorkerCommandTest, ExitResults) {
  struct Case {
    std::string script;
    std::string want;
  };
  for (const Case& c :
       {Case{"exit 0", "success"}, Case{"exit 3", "exit status 3"}, Case{"kill -KILL $$", "signal: killed"}}) {
    WorkerCommand w("child", Shell(c.script));
    EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), c.want) << c.script;
    // Reaped and finished: nothing is sent, and that is a success.
    EXPECT_EQ(Text(w.Cleanup()), "success") << c.script;
  }
}

TEST(WorkerCommandTest, StartFailures) {
  WorkerCommand missing(
      "child",
      Command{
          .path = "/nonexistent/prog", .args = {}, .env = std::nullopt, .standard_output = {}, .standard_error = {}});
  EXPECT_EQ(Text(missing.Run(SignalReceiver(NewSignalQueue(1)))),
            "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_EQ(Text(missing.Cleanup()), "Cannot cleanup 'child': process not found");
  WorkerCommand unknown("child", Command{.path = "no-such-program-4711",
                                         .args = {},
                                         .env = std::nullopt,
                                         .standard_output = {},
                                         .standard_error = {}});
  EXPECT_EQ(Text(unknown.Run(SignalReceiver(NewSignalQueue(1)))),
            "exec: \"no-such-program-4711\": executable file not found in $PATH");
}

TEST(WorkerCommandTest, NoChildWhenItsThreadsCannotStart) {
  // Start 0 is the waiter, start 1 the forwarder: without either, the
  // child is never started, so none is left unreaped or out of reach.
  for (int64_t failing : {0, 1}) {
    Pipe out;
    WorkerCommand w("child", Shell("echo started", out.WriteEnd()));
    {
      msync::ScopedThreadStarter fail(msync::FailingThreadStarter([failing](int64_t n) { return n == failing; }));
      EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "start thread: resource temporarily unavailable");
    }
    EXPECT_EQ(w.Pid(), 0) << failing;
    EXPECT_EQ(Text(w.Cleanup()), "Cannot cleanup 'child': process not found") << failing;
    out.CloseWriteEnd();
    EXPECT_FALSE(out.WaitFor("started", 1s)) << failing;
  }
}

TEST(WorkerCommandTest, RunsOnlyOnce) {
  WorkerCommand w("child", Shell("exit 0"));
  EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "success");
  EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "exec: already started");
}

TEST(WorkerCommandTest, PassesHupAndStopsAtTerm) {
  Pipe out;
  // sleep in the background so the shell takes the trap at once.
  auto w = NewWorkerCommand(
      "child", Shell("trap 'echo hup' HUP; echo ready; while :; do sleep 0.02 & wait $!; done", out.WriteEnd()));
  auto queue = NewSignalQueue(1);
  auto result = std::async(std::launch::async, [&] { return w->Run(SignalReceiver(queue)); });
  // "ready" comes after the trap is set; "hup" shows the HUP was taken
  // (a TERM pending beside it would end the shell before its trap ran).
  const bool ready = out.WaitFor("ready\n");
  EXPECT_TRUE(ready);
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGHUP)));
  EXPECT_TRUE(ready && out.WaitFor("hup\n"));
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGTERM)));
  EXPECT_EQ(Text(result.get()), "signal: terminated");
  EXPECT_EQ(Text(w->Cleanup()), "success");
  EXPECT_THAT(out.ReadAll(), HasSubstr("ready\nhup\n"));
}

TEST(WorkerCommandTest, ChildStartsWithCleanSignalState) {
  // This thread blocks the stop signals and the process ignores SIGPIPE,
  // as a real main does; the child must not inherit either.
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  BlockShutdownSignals();
  Pipe out;
  WorkerCommand w("child", Command{.path = "/bin/grep",
                                   .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                                   .env = std::nullopt,
                                   .standard_output = out.WriteEnd(),
                                   .standard_error = Output::Inherit()});
  EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "success");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(sscanf(out.ReadAll().c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2);
  EXPECT_EQ(blocked, 0u);
  // Signals 1 to 31; the C library parks its own real-time signals itself.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
}

TEST(WorkerCommandTest, EnvironmentAndDevNull) {
  Pipe out;
  WorkerCommand w("child", Command{.path = "/bin/sh",
                                   .args = {"-c", "echo \"$ONLY\"; echo gone >&2"},
                                   .env = std::vector<std::string>{"ONLY=this"},
                                   .standard_output = out.WriteEnd(),
                                   .standard_error = Output::DevNull()});
  EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "success");
  EXPECT_EQ(out.ReadAll(), "this\n");
}

TEST(WorkerCommandTest, WorkingDirectory) {
  const std::string here = std::filesystem::current_path().string();
  for (const auto& [dir, want] : {std::pair<std::optional<std::string>, std::string>{"/", "/"},
                                  std::pair<std::optional<std::string>, std::string>{std::nullopt, here}}) {
    Pipe out;
    Command cmd = Shell("pwd -P", out.WriteEnd());
    cmd.dir = dir;
    WorkerCommand w("child", cmd);
    EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "success");
    EXPECT_EQ(out.ReadAll(), want + "\n") << dir.value_or("(inherited)");
  }
  // A directory that is not there fails the start.
  Command missing = Shell("true");
  missing.dir = "/nonexistent/dir";
  WorkerCommand w("child", missing);
  EXPECT_THAT(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), HasSubstr("no such file or directory"));
}

TEST(WorkerCommandTest, CleanupAfterATimeOutKillsTheChild) {
  // The child ignores SIGTERM, so the time-out fires; Cleanup then kills it.
  Pipe out;
  auto cmd = NewWorkerCommand("child", Shell("trap '' TERM; echo ready; exec sleep 30", out.WriteEnd()));
  auto timeout = workerwrappers::NewTimeoutWorker(100 * mtime::Millisecond, 100 * mtime::Millisecond, cmd);
  auto queue = NewSignalQueue(1);
  auto result = std::async(std::launch::async, [&] { return timeout->Run(SignalReceiver(queue)); });
  const pid_t pid = WaitForPid(*cmd);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(out.WaitFor("ready\n"));  // the trap is set
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGTERM)));
  EXPECT_EQ(Text(result.get()), "Failed to finish shutting down in time 100ms");
  EXPECT_EQ(Text(timeout->Cleanup()), "success");
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(WorkerCommandTest, CleanupAfterATimeOutLeavesAReapedChildAlone) {
  // The child outlives the time-out but ends by itself before Cleanup: its
  // pid is gone (and might be someone else's), so nothing is sent. It ends
  // when the test creates the file it waits for.
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string release = dir.path() + "/release";
  Pipe out;
  auto cmd = NewWorkerCommand(
      "child",
      Shell("trap '' TERM; echo ready; while [ ! -e '" + release + "' ]; do sleep 0.01; done", out.WriteEnd()));
  auto timeout = workerwrappers::NewTimeoutWorker(50 * mtime::Millisecond, 50 * mtime::Millisecond, cmd);
  auto queue = NewSignalQueue(1);
  auto result = std::async(std::launch::async, [&] { return timeout->Run(SignalReceiver(queue)); });
  const pid_t pid = WaitForPid(*cmd);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(out.WaitFor("ready\n"));  // the trap is set
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGTERM)));
  EXPECT_EQ(Text(result.get()), "Failed to finish shutting down in time 50ms");
  ASSERT_TRUE(std::ofstream(release).good());
  EXPECT_TRUE(ProcessGone(pid));
  // The wrapped Run takes the exit result a moment after the reaping; until
  // then Cleanup finds the process already finished. Neither signals it.
  std::string cleanup;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    cleanup = Text(timeout->Cleanup());
    if (cleanup != "os: process already finished") break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(cleanup, "success");
}

TEST(ExitStatusTextTest, Forms) {
  EXPECT_EQ(ExitStatusText(3 << 8), "exit status 3");
  EXPECT_EQ(ExitStatusText(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

}  // namespace
}  // namespace spedra::herdly::workercmd
