// Starts httpservice_server and talks to it with curl, an HTTP client that
// shares nothing with the server's code.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/i15n/text_format.h"
#include "pkg/mchan/chan.h"

// Runs the binary named by HTTPSERVICE_SERVER as a child process and checks it over real sockets.
// Server owns the child, its temporary directory and two pipes: the port arrives as the first line
// of the child's output, and closing its input asks it to stop. One test drives it with curl
// through Shell. The other puts an in-process upstream behind it and reads the reply from a raw
// socket, while an event holds the upstream at the halfway point so the child's memory can be
// sampled. Both finish with Stop and check the exit status.
extern char** environ;

namespace {

struct ShellRun {
  // Stays -1 when the command could not be started or was ended by a signal, which no exit code (0
  // to 255) can be mistaken for.
  int status = -1;
  std::string out;
};

// A shell command's exit status and standard output.
ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads to the end before pclose, so a command with much output is neither blocked on a full
  // pipe nor cut off by a closed one.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Server {
 public:
  // `extra_args` follow "--dir DIR"; `extra_env` ("NAME=value") is added
  // to the environment, ahead of what it names already.
  explicit Server(const std::vector<std::string>& extra_args = {}, std::vector<std::string> extra_env = {}) {
    // mkdtemp replaces the X's in place, so it needs a writable buffer of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpservice-e2e-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1],
    // closing stdin_ in Stop would not end its input. The copies that dup2 makes on 0 and 1 do not
    // carry the flag.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {HTTPSERVICE_SERVER, "--dir", dir_};
    // The directory's name exists only once mkdtemp has run, so callers write "{dir}" where an
    // argument needs it.
    for (auto& a : extra_args) args.push_back(a == "{dir}" ? dir_ : a);
    std::vector<char*> argv;
    // Pointers are taken only after args is complete, since a later push_back could move the
    // strings they point into.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : extra_env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, HTTPSERVICE_SERVER, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: with out[1] still open here, the fgets below would
    // wait forever if the child died before printing.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    char line[256];
    // Blocks until the child reports. For "PORT 4321", line + 5 skips "PORT " and atoi gives 4321.
    // If the output ends first, port_ stays 0, which the tests reject.
    if (fgets(line, sizeof line, stdout_) != nullptr) port_ = std::atoi(line + 5);
  }
  ~Server() {
    if (stdin_ >= 0) close(stdin_);
    // A failed ASSERT leaves a test before Stop, so the child may still run here. After Stop the
    // pid is already reaped and could belong to another process, hence exited_.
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
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // Ends the input: the server stops gracefully. Its last line and status.
  std::pair<std::string, int> Stop() {
    close(stdin_);
    // Keeps the destructor from closing the same descriptor number a second time.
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

  // With -f curl exits nonzero for HTTP errors of 400 and above, so the exit status covers the
  // HTTP status too.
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
  // num_connects counts the new connections a transfer opened: 1 for the first URL, 0 for the
  // second that reuses it.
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
  // curl's own command line serves as a nonempty body without a fixture file. Sent chunked, it
  // declares no length, and the answer must still be 401.
  ShellRun upload = Shell(
      "curl -s -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --data-binary @/proc/self/cmdline " +
      server.URL("/api/config"));
  EXPECT_EQ(upload.out, "401");

  auto [last, status] = server.Stop();
  EXPECT_EQ(last, "STOPPED\n");
  EXPECT_EQ(status, 0);
}

// The resident memory of a process, from /proc; -1 when unreadable.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports kB: "VmRSS: 1234 kB" gives 1234 * 1024 = 1263616 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// A 200 MB download through the proxy and its cache tap: the editor has
// the first half while the upstream still holds the second back, and the
// agent's resident memory grows far less than the body.
TEST(HTTPServiceE2E, ProxiedDownloadStreamsInBoundedMemory) {
  constexpr size_t kTotal = size_t{200} << 20;
  // Must be a multiple of kBlock, or no offset would equal kHalf and the upstream would not pause.
  // Here it is 104857600 bytes, or 1600 blocks. It also exceeds kMaxGrowth, so a proxy holding the
  // whole first half in memory fails the check.
  constexpr size_t kHalf = kTotal / 2;
  constexpr size_t kBlock = 64 << 10;
  constexpr int64_t kMaxGrowth = int64_t{64} << 20;
  std::string block(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 7 + 3);

  spedra::mchan::Event second_half;
  httplib::Server upstream;
  upstream.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kTotal, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // Runs on an upstream thread once the first 1600 blocks are written. The time limit keeps a
      // first half that never arrives from hanging the test.
      if (offset == kHalf) (void)second_half.WaitFor(std::chrono::seconds(120));
      sink.write(block.data(), std::min(kBlock, kTotal - offset));
      return true;
    });
  });
  const int upstream_port = upstream.bind_to_any_port("127.0.0.1");
  std::thread upstream_thread([&] { upstream.listen_after_bind(); });
  while (!upstream.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  {
    // ASan keeps freed blocks in a quarantine of its own (256 MB by
    // default), which would be counted as the agent's memory.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The enclosing scope ends the child before the upstream stops. Options are joined with a
    // colon and ASan lets the later one win, so the quarantine size overrides an inherited
    // setting.
    Server server(
        {"--versa", "http://127.0.0.1:" + std::to_string(upstream_port), "--cache", "{dir}"},
        {std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "quarantine_size_mb=8"});
    ASSERT_GT(server.port(), 0);
    // Sampled after startup and before the request, so the growth measured is that of the
    // transfer.
    const int64_t before = ResidentBytes(server.pid());
    ASSERT_GT(before, 0);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // "Connection: close" makes the server close after the reply, which is what ends the recv loop
    // below.
    const std::string req =
        "GET /api/projects/p/cache/source/00112233445566778899aabbccddeeff HTTP/1.1\r\nHost: "
        "127.0.0.1:" +
        std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

    std::string head;
    bool head_done = false;
    size_t body = 0;
    int64_t at_half = -1;
    std::vector<char> buf(256 << 10);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      size_t got = static_cast<size_t>(n);
      if (!head_done) {
        head.append(buf.data(), got);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_done = true;
        // The read that completes the head may already carry body bytes: with 1000 bytes collected
        // and the blank line found at 200, 1000 - 200 - 4 = 796 belong to the body.
        body += head.size() - end - 4;
        head.resize(end);
      } else {
        body += got;
      }
      if (at_half < 0 && body >= kHalf) {
        // The whole first half is here while the upstream still waits.
        at_half = ResidentBytes(server.pid());
        // Set only after the sample, since the upstream resumes at once.
        second_half.Set();
      }
    }
    close(fd);
    second_half.Set();  // in case the first half never came
    // Must come before Stop, after which the process has no /proc entry to read.
    const int64_t after = ResidentBytes(server.pid());
    RecordProperty("rss_before", std::to_string(before));
    RecordProperty("rss_at_pause", std::to_string(at_half));
    RecordProperty("rss_after", std::to_string(after));
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kTotal)), std::string::npos) << head;
    EXPECT_EQ(body, kTotal);
    EXPECT_GT(at_half, 0) << "the first half must reach the editor before the upstream sends the rest";
    EXPECT_LT(at_half - before, kMaxGrowth) << "resident memory at the pause: " << before << " -> " << at_half;
    EXPECT_LT(after - before, kMaxGrowth) << "resident memory at the end: " << before << " -> " << after;
    EXPECT_EQ(server.Stop().second, 0);
  }
  upstream.stop();
  upstream_thread.join();
}

}  // namespace
