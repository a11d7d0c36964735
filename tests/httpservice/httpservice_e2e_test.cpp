// Starts httpservice_server and talks to it with curl, an HTTP client that
// shares nothing with the server's code.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/i15n/text_format.h"

extern char** environ;

namespace {

struct ShellRun {
  int status = -1;
  std::string out;
};

// A shell command's exit status and standard output.
ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Server {
 public:
  Server() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpservice-e2e-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string dir_arg = dir_;
    char* argv[] = {const_cast<char*>(HTTPSERVICE_SERVER), const_cast<char*>("--dir"), dir_arg.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, HTTPSERVICE_SERVER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    char line[256];
    if (fgets(line, sizeof line, stdout_) != nullptr) port_ = std::atoi(line + 5);
  }
  ~Server() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ != nullptr) fclose(stdout_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

  // Ends the input: the server stops gracefully. Its last line and status.
  std::pair<std::string, int> Stop() {
    close(stdin_);
    stdin_ = -1;
    char line[256] = {0};
    std::string last = fgets(line, sizeof line, stdout_) != nullptr ? line : "";
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return {last, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  int port_ = 0;
};

TEST(HTTPServiceE2E, CurlReadsHealthAndMetrics) {
  ASSERT_EQ(Shell("command -v curl >/dev/null").status, 0) << "curl is needed (scripts/packages)";
  Server server;
  ASSERT_GT(server.port(), 0);

  ShellRun health = Shell("curl -sf " + server.URL("/api/agent-health"));
  ASSERT_EQ(health.status, 0);
  auto j = nlohmann::json::parse(health.out);
  EXPECT_TRUE(j.contains("version"));
  EXPECT_TRUE(j.contains("up"));
  EXPECT_EQ(j["load"], 0);

  // Two URLs on one command share one kept-alive connection.
  ShellRun both = Shell("curl -sf " + server.URL("/metrics") + " " + server.URL("/metrics") +
                        " -o /dev/null -w '%{num_connects}\\n' -o /dev/null -w '%{num_connects}\\n'");
  ASSERT_EQ(both.status, 0);
  EXPECT_EQ(both.out, "1\n0\n");

  ShellRun metrics = Shell("curl -sf " + server.URL("/metrics"));
  ASSERT_EQ(metrics.status, 0);
  auto families = spedra::i15n::ParseText(metrics.out);
  ASSERT_TRUE(families) << families.error().Message();
  bool meta = false;
  for (const auto& f : *families) meta = meta || f.name == "zoq_agent_meta_in_requests";
  EXPECT_TRUE(meta);

  ShellRun compressed = Shell("curl -sf --compressed " + server.URL("/metrics"));
  ASSERT_EQ(compressed.status, 0);
  EXPECT_TRUE(spedra::i15n::ParseText(compressed.out));

  ShellRun login = Shell("curl -s -o /dev/null -w '%{http_code}' " + server.URL("/api/config"));
  EXPECT_EQ(login.out, "401");
  ShellRun upload = Shell(
      "curl -s -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --data-binary @/proc/self/cmdline " +
      server.URL("/api/config"));
  EXPECT_EQ(upload.out, "401");

  auto [last, status] = server.Stop();
  EXPECT_EQ(last, "STOPPED\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
