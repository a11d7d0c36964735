// What the whole-agent tests share: a temporary persist directory with an
// agent's configuration pointed at a fake product service, free loopback
// ports, a child process that is always killed when the test ends, waits
// on conditions and the reading of files and items.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"

extern char** environ;

namespace spedra::agenttest {

// A port nobody listens on right now, chosen by the system.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `cond` until it holds or `limit` passed; a loaded machine gets
// generous limits, never a fixed sleep.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class StringReader : public mio::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (at_ >= s_.size()) return merrors::Fail(merrors::Error(merrors::ErrEOF));
    const size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

inline std::string ReadEverything(mio::Reader& r) {
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// True when the agent's health route answers 200 on `http_port`.
inline bool Healthy(int http_port) {
  httplib::Client cli("127.0.0.1", http_port);
  cli.set_connection_timeout(std::chrono::seconds(1));
  auto res = cli.Get("/api/agent-health");
  return res && res->status == 200;
}

// The pid of the host process (`tool wrun`) from its pid file in the
// persist directory; 0 while there is none.
inline pid_t HostPid(const std::string& persist) {
  const std::string text = ReadFile(persist + "/runtime/orvane-spedra-wrun.pid");
  return text.empty() ? 0 : std::stoi(text);
}

// The monitor's output, the run log and the agent's log, for failure
// messages.
inline std::string AgentLogs(const std::string& persist, const std::string& monitor_output) {
  return ReadFile(monitor_output) + ReadFile(persist + "/log/orvane-spedra.run.log") +
         ReadFile(persist + "/log/orvane-spedra.log");
}

// A temporary persist directory holding an agent's configuration: a
// pxmv2 agent on loopback without automatic updates, analytics or
// authentication, whose product and Versa services are `service_url`.
class PersistDir {
 public:
  PersistDir() {
    char tmpl[] = "/tmp/spedra-agent-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~PersistDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PersistDir(const PersistDir&) = delete;
  PersistDir& operator=(const PersistDir&) = delete;

  const std::string& path() const { return path_; }

  merrors::Status WriteConfig(const std::string& agent_id, const std::string& service_url) const {
    return EditConfig([&](config::Config& c) {
      c.AgentID = agent_id;
      c.AgentName = agent_id;
      c.OrgID = "org";
      c.AgentAuth = "auth";
      c.PXMV2Enabled = true;
      c.NoAutoUpdates = true;
      c.JWTPublicKey = "";
      c.ZDXOptIn = false;
      c.IP = "127.0.0.1";
      c.ZOQServiceURL = service_url;
      c.VersaURL = service_url;
      c.CoreURL = service_url;
      c.ProtobufAuthRequired = false;
      c.ProtobufTLSRequired = false;
      c.ProtobufBlobHashRequired = false;
    });
  }
  // Loads the configuration file, changes it and saves it again.
  merrors::Status EditConfig(const std::function<void(config::Config&)>& change) const {
    auto cfg = config::GetConfigAs(path_, config::DefaultFileName(), false);
    if (!cfg) return merrors::Fail(cfg.error());
    change(**cfg);
    return (*cfg)->Save();
  }

 private:
  std::string path_;
};

// A child process whose standard output and error go to one file. It is
// killed and reaped when the object goes, so a failing test leaves none.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `args` (args[0] is the executable) with this process's
  // environment, less the variables that begin with `drop_prefix` (when
  // not empty), plus `extra_env` ("NAME=value" each), in `cwd` (when not
  // empty) or this process's working directory.
  merrors::Status Start(const std::vector<std::string>& args, const std::string& output,
                        const std::vector<std::string>& extra_env = {}, const std::string& drop_prefix = "",
                        const std::string& cwd = "") {
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (drop_prefix.empty() || std::string_view(*e).rfind(drop_prefix, 0) != 0) env_s.emplace_back(*e);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args_s = args;
    std::vector<char*> argv;
    for (auto& a : args_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      return merrors::Fail(merrors::Error::Os("posix_spawn", args.front(), rc));
    }
    return {};
  }

  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // The exit status (128 + the signal's number after a signal), or nullopt
  // when the process still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (!WaitFor([&] { return !Running(); }, limit)) return std::nullopt;
    return exit_;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> exit_;
};

}  // namespace spedra::agenttest
