#include "cmd/orvane-spedra/handover.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "internal/config/config.h"
#include "pkg/mpath/mfilepath/path.h"
#include "product.h"

extern char** environ;

namespace spedra::orvane_spedra {

namespace {

volatile sig_atomic_t g_child_pid = 0;

// Signals sent to this process (by a service manager or a user's kill) go
// on to the child, so that the command the user sees stops too. Signals
// from the terminal reach the child on their own, through the process group.
void ForwardSignal(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  const pid_t pid = g_child_pid;
  if (pid > 0) ::kill(pid, sig);
}

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGQUIT};

}  // namespace

std::optional<std::string> HandOverCandidate(const std::vector<std::string>& args) {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return std::nullopt;

  const char* env = std::getenv("ORVANE_SPEDRA_PERSIST");
  std::string persist = env != nullptr ? env : "";
  std::string word;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (word.empty() && !a.empty() && a[0] != '-') word = a;
    if ((a == "-persist" || a == "--persist") && i + 1 < args.size()) persist = args[i + 1];
  }
  if (word == "run") return std::nullopt;

  auto cfg = config::GetConfigAs(persist.empty() ? "." : persist, config::DefaultFileName(), true);
  if (!cfg || (*cfg)->IsNew()) return std::nullopt;
  const std::string dir = mfilepath::JoinPath((*cfg)->PersistPath(), (*cfg)->BinaryDir);
  const std::string candidate = mfilepath::Join({dir, ProductSlug});

  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  return candidate;
}

int RunInstalledCopy(const std::string& candidate, const std::vector<std::string>& args) {
  std::vector<std::string> child_args;
  child_args.emplace_back(ProductSlug);
  child_args.insert(child_args.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> argv;
  for (auto& a : child_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child starts with an empty signal mask and default dispositions.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return 255;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kForwardedSignals) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The handlers go in before the child exists, so no signal in between
  // can end this process and leave the child behind.
  struct sigaction sa {};
  sa.sa_sigaction = ForwardSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kForwardedSignals) ::sigaction(sig, &sa, nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, candidate.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return 255;
  g_child_pid = pid;

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return 255;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 255;
}

}  // namespace spedra::orvane_spedra
