// The test Protobuf service (pbservice_server over a real store in a
// directory of its own) as a child process on a free loopback port, for the
// tests that drive it from outside. It stops when its standard input
// closes. The test target defines PBSERVICE_SERVER, the program's path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace spedra::pbservice_testing {

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& dir, const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {PBSERVICE_SERVER, "--dir", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, PBSERVICE_SERVER, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
    char line[256];
    if (std::fgets(line, sizeof line, out_) != nullptr && std::strncmp(line, "PORT ", 5) == 0) {
      addr_ = "127.0.0.1:" + std::to_string(std::atoi(line + 5));
    }
    EXPECT_FALSE(addr_.empty()) << "the service printed no port";
  }
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Ends the service (an immediate stop), then its process; one that has
  // not ended within a minute is killed and fails the test.
  void Stop() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the service did not stop";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fclose(out_);
    pid_ = -1;
  }
  const std::string& Addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::string addr_;
};

}  // namespace spedra::pbservice_testing
