/*
 * Spawns an executable with a filtered environment and a pipe as its standard output, then
 * collects what it prints until end of output or the deadline. On a timeout the child is killed;
 * in both cases it is reaped before the result is judged, so no zombie is left. A timeout is
 * reported ahead of the exit status, and only a clean exit yields the trimmed text.
 */
#include "internal/utils/version_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace spedra::utils {

namespace {

// Where the run starts: a directory that holds no agent configuration.
constexpr const char* kNeutralDirectory = "/";
// The "=" belongs to the prefix: a variable whose name merely starts the same way, such as
// ORVANE_SPEDRA_PERSIST_X, is still passed on.
constexpr std::string_view kPersistVariable = "ORVANE_SPEDRA_PERSIST=";
// A version is a short text; more than this is not an answer.
constexpr size_t kMaxOutput = 4096;

// This process's environment without the variables that steer the
// hand-over.
std::vector<std::string> VersionRunEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind(kPersistVariable, 0) != 0) out.emplace_back(*e);
  }
  return out;
}

}  // namespace

merrors::Result<std::string> RunVersion(const std::string& path, std::chrono::milliseconds timeout) {
  std::vector<std::string> env_texts = VersionRunEnvironment();
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  // These pointers refer into env_texts, which must stay alive and unchanged until posix_spawn has
  // returned.
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return merrors::Fail(merrors::Error::Os("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec; the duplicate on descriptor 1 is not, so it is the one that
  // survives into the new program.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The directory changes before the exec, so a relative `path` would be looked up from "/".
  posix_spawn_file_actions_addchdir_np(&actions, kNeutralDirectory);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask are inherited across exec, so both are reset here;
  // otherwise the child could start deaf to SIGTERM, for instance.
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path;
  std::string arg1 = "-version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    return merrors::Fail(merrors::Error::Os("fork/exec", path, rc));
  }
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The parent has closed its own write end; otherwise read would never return 0 at the end of the
  // child's output. A poll that times out or fails goes round again, and the check at the top ends
  // the loop.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    const ssize_t got = ::read(fds[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the limit the output is still read but dropped, so the child does not block on a full
    // pipe.
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return merrors::Failf("{} -version gave no answer within {} ms", path, timeout.count());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return merrors::Failf(
        "{} -version failed: {}", path,
        WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status)) : "killed by a signal");
  }
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  // Output of nothing but white space counts as success with an empty version. Otherwise "1.4.0\n"
  // gives first 0 and last 4, hence 5 characters.
  if (first == std::string::npos) return std::string();
  const auto last = out.find_last_not_of(" \t\r\n\v\f");
  return out.substr(first, last - first + 1);
}

}  // namespace spedra::utils
