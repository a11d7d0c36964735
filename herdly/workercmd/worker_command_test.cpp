#include "herdly/workercmd/worker_command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "herdly/shutdown_signal.h"
#include "herdly/workerwrappers/wrappers.h"

namespace spedra::herdly::workercmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Text(const merrors::Status& s) { return s ? "success" : s.error().Message(); }

Command Shell(std::string script, Output out = Output::Inherit()) {
  return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::nullopt,
                 .standard_output = out, .standard_error = Output::Inherit()};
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
  std::string ReadAll() {
    CloseWriteEnd();
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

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
  for (const Case& c : {Case{"exit 0", "success"}, Case{"exit 3", "exit status 3"},
                        Case{"kill -KILL $$", "signal: killed"}}) {
    WorkerCommand w("child", Shell(c.script));
    EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), c.want) << c.script;
    // Reaped and finished: nothing is sent, and that is a success.
    EXPECT_EQ(Text(w.Cleanup()), "success") << c.script;
  }
}

TEST(WorkerCommandTest, StartFailures) {
  WorkerCommand missing("child", Command{.path = "/nonexistent/prog", .args = {}, .env = std::nullopt,
                                         .standard_output = {}, .standard_error = {}});
  EXPECT_EQ(Text(missing.Run(SignalReceiver(NewSignalQueue(1)))),
            "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_EQ(Text(missing.Cleanup()), "Cannot cleanup 'child': process not found");
  WorkerCommand unknown("child", Command{.path = "no-such-program-4711", .args = {}, .env = std::nullopt,
                                         .standard_output = {}, .standard_error = {}});
  EXPECT_EQ(Text(unknown.Run(SignalReceiver(NewSignalQueue(1)))),
            "exec: \"no-such-program-4711\": executable file not found in $PATH");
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
      "child", Shell("trap 'echo hup' HUP; echo ready; while :; do sleep 0.02 & wait $!; done",
                     out.WriteEnd()));
  auto queue = NewSignalQueue(1);
  auto result = std::async(std::launch::async, [&] { return w->Run(SignalReceiver(queue)); });
  for (int i = 0; i < 500 && w->Pid() == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGHUP)));
  std::this_thread::sleep_for(100ms);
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
  WorkerCommand w("child", Command{.path = "/bin/grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                                   .env = std::nullopt, .standard_output = out.WriteEnd(),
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
  WorkerCommand w("child", Command{.path = "/bin/sh", .args = {"-c", "echo \"$ONLY\"; echo gone >&2"},
                                   .env = std::vector<std::string>{"ONLY=this"},
                                   .standard_output = out.WriteEnd(), .standard_error = Output::DevNull()});
  EXPECT_EQ(Text(w.Run(SignalReceiver(NewSignalQueue(1)))), "success");
  EXPECT_EQ(out.ReadAll(), "this\n");
}

TEST(WorkerCommandTest, CleanupAfterATimeOutKillsTheChild) {
  // The child ignores SIGTERM, so the time-out fires; Cleanup then kills it.
  auto cmd = NewWorkerCommand("child", Shell("trap '' TERM; exec sleep 30"));
  auto timeout = workerwrappers::NewTimeoutWorker(100 * mtime::Millisecond, 100 * mtime::Millisecond, cmd);
  auto queue = NewSignalQueue(1);
  auto result = std::async(std::launch::async, [&] { return timeout->Run(SignalReceiver(queue)); });
  for (int i = 0; i < 500 && cmd->Pid() == 0; ++i) std::this_thread::sleep_for(1ms);
  const pid_t pid = cmd->Pid();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(50ms);  // let the shell set its trap and exec
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGTERM)));
  EXPECT_EQ(Text(result.get()), "Failed to finish shutting down in time 100ms");
  EXPECT_EQ(Text(timeout->Cleanup()), "success");
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(WorkerCommandTest, CleanupAfterATimeOutLeavesAReapedChildAlone) {
  // The child outlives the time-out but ends by itself before Cleanup: its
  // pid is gone (and might be someone else's), so nothing is sent.
  auto cmd = NewWorkerCommand("child", Shell("trap '' TERM; exec sleep 0.3"));
  auto timeout = workerwrappers::NewTimeoutWorker(50 * mtime::Millisecond, 50 * mtime::Millisecond, cmd);
  auto queue = NewSignalQueue(1);
  auto result = std::async(std::launch::async, [&] { return timeout->Run(SignalReceiver(queue)); });
  for (int i = 0; i < 500 && cmd->Pid() == 0; ++i) std::this_thread::sleep_for(1ms);
  const pid_t pid = cmd->Pid();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGTERM)));
  EXPECT_EQ(Text(result.get()), "Failed to finish shutting down in time 50ms");
  EXPECT_TRUE(ProcessGone(pid));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Text(timeout->Cleanup()), "success");
}

TEST(ExitStatusTextTest, Forms) {
  EXPECT_EQ(ExitStatusText(3 << 8), "exit status 3");
  EXPECT_EQ(ExitStatusText(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitStatusText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

}  // namespace
}  // namespace spedra::herdly::workercmd
