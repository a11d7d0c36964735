// Runs the built orvane-spedra as a real process for the command tests:
// detached from any terminal (its own session), with a chosen environment,
// working directory and standard input, capturing both output streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/merrors/error.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace spedra::orvane_spedra::testing {

inline constexpr const char* kBinary = ORVANE_SPEDRA_BINARY;
inline constexpr const char* kTestBuildVar = "7F2E9A05B3C1D648";
inline constexpr const char* kTestBuildValue = "E4B9176C0A52F3D8";

// A status of -1 means that no process was started.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct Invocation {
  std::vector<std::string> args;           // after the program
  std::map<std::string, std::string> env;  // set in the cleaned environment
  std::string cwd;                         // empty: the test's own
  std::optional<std::string> stdin_data;   // none: /dev/null
  std::string program = kBinary;           // the file run
  // Used only without a wrapper; with one, the program's path takes this place in the argument
  // list.
  std::string argv0 = "orvane-spedra";     // the name it is run under
  bool test_build = false;
  std::vector<std::string> wrapper;  // run through this first (a pty driver)
};

// The environment of this process without the variables that steer the
// command line.
inline std::vector<std::string> CleanEnvironment() {
  // The filter matches by prefix: rfind with position 0 is a starts-with test, so every variable
  // beginning with ORVANE_SPEDRA_ is dropped, whatever follows.
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.rfind("ORVANE_SPEDRA_", 0) == 0 || kv.rfind(kTestBuildVar, 0) == 0) continue;
    out.push_back(kv);
  }
  return out;
}

inline Outcome Exec(const Invocation& inv) {
  // Without a wrapper the arguments are argv0 and then args. With the wrapper {"w", "-x"} they
  // become w, -x, program, args, and "w" is the file executed.
  std::vector<std::string> argv_s = inv.wrapper;
  if (inv.wrapper.empty()) {
    argv_s.push_back(inv.argv0);
  } else {
    argv_s.push_back(inv.program);
  }
  argv_s.insert(argv_s.end(), inv.args.begin(), inv.args.end());
  // A variable of `inv.env` replaces this process's one of the same name.
  std::vector<std::string> env_s;
  for (std::string& kv : CleanEnvironment()) {
    if (inv.env.count(kv.substr(0, kv.find('='))) == 0) env_s.push_back(std::move(kv));
  }
  // Added after the cleaning, so a test can set an ORVANE_SPEDRA_ variable on purpose.
  for (const auto& [k, v] : inv.env) env_s.push_back(std::string(k).append("=").append(v));
  if (inv.test_build) env_s.push_back(std::string(kTestBuildVar) + "=" + kTestBuildValue);
  std::vector<char*> argv;
  // These pointers lead into argv_s and env_s, so neither vector may change before the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; the dup2 copies made
  // below lack the flag and survive. Otherwise the child would hold the write end of its own stdin
  // and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inv.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // File actions run before the program is executed, so a relative program path is looked up from
  // this directory.
  if (!inv.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, inv.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // posix_spawn does not search PATH, so this has to be a path to the file.
  const std::string file = inv.wrapper.empty() ? inv.program : inv.wrapper.front();
  pid_t pid = 0;
  // The error comes back as the return value, not through errno.
  const int rc = posix_spawn(&pid, file.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends had to be closed in the parent first: while the parent held a write end, the
  // reads below would never reach end of file.
  Outcome o;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // Marks the test as failed but does not stop it; the caller receives status -1.
    ADD_FAILURE() << "spawn " << file << ": " << merrors::ErrnoText(rc);
    return o;
  }
  if (inv.stdin_data) {
    std::string_view rest = *inv.stdin_data;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(in[1]);
  // Both streams are watched together, so a child that fills one pipe is not left blocked while
  // the parent waits on the other. Closing in[1] just before gave the child its end of input.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors and sets their revents to 0, so a finished stream is
      // passed over. A hangup also sets revents, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported the way shells do it: signal 9 gives 137.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// `args` starts with the subcommand, since Exec puts the program name in front.
inline Outcome Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Invocation s;
  s.args = std::move(args);
  s.env = std::move(env);
  return Exec(s);
}

// A fresh directory under the test's temporary directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "spedra-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which would end the program from
    // a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Gives the permission bits with setuid, setgid and sticky, following symbolic links; 0 also
// stands for a failed stat.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Makes `dir` an installation: a configuration file and its directories.
inline void MakeInstallation(const std::string& dir) {
  const Outcome o = Cli({"config", "set", "--persist", dir, "AgentName", "test-agent"});
  // A fatal assertion returns from this helper only, and the calling test carries on.
  ASSERT_EQ(o.status, 0) << o.err;
}

}  // namespace spedra::orvane_spedra::testing
