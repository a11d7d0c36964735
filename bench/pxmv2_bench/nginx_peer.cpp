/*
 * Runs nginx as a child process on a free loopback port and drives HTTP/1.1 load at it, with CPU
 * and context-switch counters to judge the cost. The constructor writes a configuration, spawns
 * nginx and returns once a connection is accepted, so a load may start on the port right after it;
 * the destructor stops the process. The load runs one thread per connection, and these share
 * atomic counters that are read after the threads are joined. The counters are running totals, so
 * a caller samples before and after a run and subtracts.
 */
#include "bench/pxmv2_bench/nginx_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace pxmv2bench {

namespace {

using Clock = std::chrono::steady_clock;

// A port that was free a moment ago (nginx binds it itself).
int FreePort() {
  // Binding to port 0 (left zero by the initializer) lets the kernel pick a port, and getsockname
  // reads it back.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected loopback socket that the caller must close, or -1. The start-up loop relies
// on -1 meaning "not accepting yet".
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// result instead of SIGPIPE.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The kernel lists here the children started by the main thread of pid. A process that is gone
// gives an empty list.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (in >> c) out.push_back(c);
  return out;
}

// Adds to u rather than setting it, so the recursion sums the tree. A pid without a /proc entry,
// such as 0, adds nothing.
void AddProc(pid_t pid, ProcUsage& u) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return;
  // Fields after the command (which may hold spaces): state is field 3,
  // utime and stime are fields 14 and 15.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return;
  // Skips ") " so that the first word read is field 3: "12 (a b) S 1" leaves "S 1".
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
  u.cpu_seconds += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // With ec, a task directory that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.context_switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  for (pid_t c : Children(pid)) AddProc(c, u);
}

}  // namespace

std::string FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

NginxPeer::NginxPeer(const std::string& program, const std::string& root, const std::string& work) {
  namespace fs = std::filesystem;
  fs::create_directories(work);
  port_ = FreePort();
  const std::string conf = (fs::path(work) / "nginx.conf").string();
  {
    // The stream lives in its own block so that the file is flushed and closed before nginx reads
    // it.
    std::ofstream out(conf);
    // Workers run as the invoking user, so that they read the files the
    // benchmark wrote wherever its directory is.
    if (::geteuid() == 0) {
      passwd entry{};
      passwd* pw = nullptr;
      char buf[1024];
      (void)::getpwuid_r(0, &entry, buf, sizeof buf, &pw);  // no entry: the name is root
      out << "user " << (pw != nullptr ? pw->pw_name : "root") << ";\n";
    }
    // "daemon off" keeps the master as our direct child, so pid_ stays valid for signals and
    // waitpid. The huge keepalive_requests stops nginx from closing a connection in the middle of
    // a load.
    out << "daemon off;\nmaster_process on;\nworker_processes auto;\n"
        << "pid " << work << "/nginx.pid;\nerror_log " << work << "/error.log warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
        << "  keepalive_requests 1000000000;\n  keepalive_timeout 300s;\n"
        << "  client_body_temp_path " << work << "/body;\n"
        << "  default_type application/octet-stream;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n  }\n}\n";
  }
  // argv points into these strings, so args must stay unchanged until the spawn. -e sets the log
  // for errors that occur before the configuration is read.
  std::vector<std::string> args = {program, "-e", work + "/error.log", "-p", work, "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = Dial(port_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    int status = 0;
    // WNOHANG only polls: a child that already ended, say on a bad configuration, is reported at
    // once instead of after the 10 s limit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nginx ended at start; see " + work + "/error.log");
    }
    // The destructor does not run when a constructor throws, so the child must be stopped and
    // reaped here.
    if (Clock::now() > give_up) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      throw std::runtime_error("nginx does not accept; see " + work + "/error.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NginxPeer::~NginxPeer() {
  // kill with 0 or -1 would signal a whole group of processes, not one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast stop of the master and its workers
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

HttpLoadResult HttpGetLoad(int port, const std::vector<std::string>& paths, uint64_t body_bytes, int connections,
                           int in_flight, uint64_t max_ops, double seconds) {
  std::atomic<uint64_t> next{0}, ops{0}, bytes{0}, errors{0};
  std::mutex err_mu;
  std::string first_error;
  // Callers return right after this, so errors counts failed connections, not failed requests.
  auto fail = [&](const std::string& why) {
    ++errors;
    std::lock_guard lock(err_mu);
    if (first_error.empty()) first_error = why;
  };
  const auto start = Clock::now();
  const auto stop_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      int fd = Dial(port);
      if (fd < 0) return fail("connect failed");
      // Takes the next operation and sends its request; false when the
      // budget or the time is used up.
      auto send_next = [&]() -> bool {
        if (Clock::now() >= stop_at) return false;
        // Ticket shared by all connections, which also picks the path: ticket 5 with 3 paths takes
        // paths[2]. paths must not be empty.
        const uint64_t n = next.fetch_add(1);
        if (n >= max_ops) return false;
        const std::string req = "GET /" + paths[n % paths.size()] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        return WriteAll(fd, req);
      };
      int outstanding = 0;
      // Fills the pipeline first. Later each complete answer sends one more request, which holds
      // the number in flight steady until send_next refuses; then the loop drains what is left.
      for (int i = 0; i < in_flight && send_next(); ++i) ++outstanding;
      std::string buf(256 << 10, '\0');
      size_t have = 0;  // bytes of buf holding unparsed input
      uint64_t body_left = 0;
      bool in_body = false;
      while (outstanding > 0) {
        if (!in_body) {
          std::string_view view(buf.data(), have);
          const size_t end = view.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            // A full buffer would make recv ask for 0 bytes and return 0, which looks like a
            // closed connection. The comma closes the socket before the failure is recorded.
            if (have == buf.size()) return (void)::close(fd), fail("header too long");
            ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) return (void)::close(fd), fail("connection ended");
            have += static_cast<size_t>(n);
            continue;
          }
          const std::string_view head = view.substr(0, end);
          if (head.rfind("HTTP/1.1 200", 0) != 0) return (void)::close(fd), fail(std::string(head.substr(0, 40)));
          const size_t cl = head.find("Content-Length: ");
          if (cl == std::string_view::npos) return (void)::close(fd), fail("no Content-Length");
          // 16 is the length of "Content-Length: "; stoull stops at the carriage return after the
          // digits.
          body_left = std::stoull(std::string(head.substr(cl + 16, 20)));
          if (body_left != body_bytes) return (void)::close(fd), fail("unexpected body size");
          const size_t consumed = end + 4;
          std::memmove(buf.data(), buf.data() + consumed, have - consumed);
          have -= consumed;
          in_body = true;
        }
        // Bytes past this body belong to the next pipelined answer and move to the front. With
        // 4096 left and 5000 held, 4096 are dropped and 904 stay as the start of the next header.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(body_left, have));
        std::memmove(buf.data(), buf.data() + take, have - take);
        have -= take;
        body_left -= take;
        // A body still incomplete means all held bytes were taken, so have is 0 and recv may
        // overwrite the buffer from its start.
        if (body_left > 0) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) return (void)::close(fd), fail("connection ended in a body");
          have = static_cast<size_t>(n);
          continue;
        }
        in_body = false;
        --outstanding;
        // Answers that arrive after the limit are drained but not counted, to match the capped
        // time below.
        if (Clock::now() < stop_at) {
          ++ops;
          bytes += body_bytes;
        }
        if (send_next()) ++outstanding;
      }
      ::close(fd);
    });
  }
  // After the joins no thread touches the counters or first_error, so they are read without the
  // lock.
  for (auto& t : threads) t.join();
  HttpLoadResult r;
  // Leaves out the drain: a 5 s run that ends after 5.2 s reports 5.
  r.seconds = std::min(std::chrono::duration<double>(Clock::now() - start).count(), seconds);
  r.ops = ops;
  r.bytes = bytes;
  r.errors = errors;
  r.first_error = first_error;
  return r;
}

ProcUsage ReadProcUsage(pid_t pid) {
  ProcUsage u;
  AddProc(pid, u);
  return u;
}

ProcUsage SelfUsage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  ProcUsage u;
  u.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.context_switches = static_cast<uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw);
  return u;
}

}  // namespace pxmv2bench
