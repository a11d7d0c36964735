#include "herdly/workercmd/worker_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "herdly/forwarder.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"

extern char** environ;

namespace spedra::herdly::workercmd {

struct WorkerCommand::State {
  msync::Mutex mutex;
  // `reaped` is set by the waiter in the same critical section as the
  // reaping wait, so whoever signals the child under the mutex and sees it
  // false knows the pid is still ours.
  bool finished SPEDRA_GUARDED_BY(mutex) = false;
  bool reaped SPEDRA_GUARDED_BY(mutex) = false;
  bool started SPEDRA_GUARDED_BY(mutex) = false;
  pid_t pid SPEDRA_GUARDED_BY(mutex) = 0;
};

namespace {

struct ExitResult {
  merrors::Status status;
};
using Mail = std::variant<SignalPtr, ExitResult>;

const merrors::Error kProcessDone("os: process already finished");

merrors::Error SignalError(int errnum) {
  if (errnum == ESRCH) return kProcessDone;
  return merrors::Error::Os("kill", "", errnum);
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A bare program name resolved against PATH. Only absolute directories are
// searched: a relative PATH entry would run whatever the current directory
// holds.
merrors::Result<std::string> LookPath(const std::string& file) {
  // The agent sets its environment before it starts any worker, and
  // nothing changes it later, so reading it from a worker's thread is safe.
  const char* path_env = getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  const std::string path = path_env ? path_env : "";
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(begin, end - begin);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir;
      candidate += '/';
      candidate += file;
      if (IsExecutable(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return merrors::Failf("exec: {}: executable file not found in $PATH", mtext::Quote(file));
}

void Redirect(posix_spawn_file_actions_t* actions, const Output& out, int target) {
  switch (out.kind) {
    case Output::Kind::kInherit:
      break;
    case Output::Kind::kFd:
      if (out.fd != target) posix_spawn_file_actions_adddup2(actions, out.fd, target);
      break;
    case Output::Kind::kDevNull:
      posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
      break;
  }
}

merrors::Result<pid_t> Spawn(const Command& cmd) {
  std::string program = cmd.path;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return merrors::Fail(found.error());
    program = *found;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  cleanup::Cleanup destroy_attr([&attr] { posix_spawnattr_destroy(&attr); });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  cleanup::Cleanup destroy_actions([&actions] { posix_spawn_file_actions_destroy(&actions); });
  // The parent blocks its stop signals and ignores SIGPIPE; the child must
  // start from a clean slate.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  Redirect(&actions, cmd.standard_output, 1);
  Redirect(&actions, cmd.standard_error, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (cmd.dir) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir->c_str());

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  if (rc != 0) return merrors::Fail(merrors::Error::Os("fork/exec", program, rc));
  return pid;
}

merrors::Status ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
  return merrors::Fail(merrors::Error(ExitStatusText(wait_status)));
}

}  // namespace

std::string ExitStatusText(int wait_status) {
  std::string text;
  if (WIFEXITED(wait_status)) {
    text = "exit status " + std::to_string(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
  } else if (WIFSTOPPED(wait_status)) {
    text = "stop signal: " + SignalName(WSTOPSIG(wait_status));
  } else if (WIFCONTINUED(wait_status)) {
    text = "continued";
  }
  return text;
}

WorkerCommand::WorkerCommand(std::string name, std::optional<Command> cmd)
    : name_(std::move(name)), cmd_(std::move(cmd)), state_(std::make_shared<State>()) {}

merrors::Status WorkerCommand::Init() {
  if (!cmd_) return merrors::Failf("Cannot init '{}': command is nil", name_);
  return {};
}

pid_t WorkerCommand::Pid() const {
  msync::MutexLock lock(&state_->mutex);
  return state_->pid;
}

merrors::Status WorkerCommand::Run(SignalReceiver signals) {
  if (!cmd_) return merrors::Failf("Cannot run '{}' command is nil", name_);
  {
    msync::MutexLock lock(&state_->mutex);
    if (state_->started) return merrors::Fail(merrors::Error("exec: already started"));
    state_->started = true;
  }

  // The waiter and the forwarder start before the child, so that a thread
  // that cannot start leaves no child behind that nobody reaps or signals.
  auto mailbox = std::make_shared<mchan::Chan<Mail>>(1);
  cleanup::Cleanup close_mailbox([&mailbox] { mailbox->Close(); });
  auto spawned_pid = std::make_shared<mchan::Chan<pid_t>>(1);
  cleanup::Cleanup no_child([&spawned_pid] { spawned_pid->Close(); });  // ends the waiter without a child
  auto waiter = msync::StartDetachedThread([state = state_, mailbox, spawned_pid] {
    const std::optional<pid_t> child = spawned_pid->Recv();
    if (!child) return;
    const pid_t pid = *child;
    // Wait without reaping, then reap and mark it under the mutex: nobody
    // can signal the pid between its reaping and `reaped` turning true.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int wait_status = 0;
    pid_t reaped = -1;
    int wait_errno = 0;
    {
      msync::MutexLock lock(&state->mutex);
      do {
        reaped = waitpid(pid, &wait_status, 0);
      } while (reaped < 0 && errno == EINTR);
      if (reaped < 0) wait_errno = errno;
      state->reaped = true;
    }
    ExitResult exit{reaped < 0 ? merrors::Fail(merrors::Error::Os("wait", "", wait_errno)) : ExitStatus(wait_status)};
    mailbox->Send(Mail(std::move(exit)));  // fails once Run has gone
  });
  if (!waiter) return waiter;
  // After a stopping signal the forwarder ends: later signals are not read.
  SignalForwarder forwarder;
  auto forwarding = forwarder.Start(signals, [mailbox](const SignalPtr& signal, const std::stop_token& stop) {
    SendUnlessStopped(*mailbox, Mail(signal), stop);
    return signal->HupSignal();
  });
  if (!forwarding) return forwarding;

  merrors::Result<pid_t> spawned = Spawn(*cmd_);
  if (!spawned) return merrors::Fail(spawned.error());
  {
    msync::MutexLock lock(&state_->mutex);
    state_->pid = *spawned;
  }
  (void)spawned_pid->Send(*spawned);  // never fails: one slot, closed only below
  std::move(no_child).Cancel();

  for (;;) {
    std::optional<Mail> mail = mailbox->Recv();
    if (!mail) return merrors::Fail(merrors::Error("Command process is nil"));  // not reached
    if (auto* exit = std::get_if<ExitResult>(&*mail)) {
      msync::MutexLock lock(&state_->mutex);
      state_->finished = true;
      return std::move(exit->status);
    }
    const SignalPtr& signal = std::get<SignalPtr>(*mail);
    msync::MutexLock lock(&state_->mutex);
    if (state_->pid == 0) return merrors::Fail(merrors::Error("Command process is nil"));
    // A child that was already reaped has ended: its exit result is on the
    // way, and its pid may belong to someone else by now.
    if (!state_->reaped && kill(state_->pid, signal->OsSignal()) != 0) {
      return merrors::Fail(SignalError(errno));
    }
  }
}

merrors::Status WorkerCommand::Cleanup() {
  if (!cmd_) return merrors::Failf("Cannot cleanup '{}': command is nil", name_);
  msync::MutexLock lock(&state_->mutex);
  if (state_->finished) return {};
  if (state_->pid != 0) {
    if (state_->reaped) return merrors::Fail(kProcessDone);
    if (kill(state_->pid, SIGKILL) != 0) return merrors::Fail(SignalError(errno));
    return {};
  }
  return merrors::Failf("Cannot cleanup '{}': process not found", name_);
}

std::shared_ptr<WorkerCommand> NewWorkerCommand(std::string name, std::optional<Command> cmd) {
  return std::make_shared<WorkerCommand>(std::move(name), std::move(cmd));
}

}  // namespace spedra::herdly::workercmd
