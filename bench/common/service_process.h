// The test service program (tests/pbservice) as a child process of a
// benchmark, on a cache directory: it prints "PORT n" once it accepts and
// stops at the end of its standard input, which the destructor closes
// (then waits for the process).
//
// One thread uses an instance. Throws std::runtime_error when the program
// cannot be started or prints no port.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace spedra::benchcommon {

class ServiceProcess {
 public:
  ServiceProcess(const std::string& program, const std::string& cache_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {program, "--dir", cache_dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
    char line[256];
    if (!std::fgets(line, sizeof line, out_) || std::strncmp(line, "PORT ", 5) != 0) {
      throw std::runtime_error(program + " printed no port");
    }
    addr_ = "127.0.0.1:" + std::to_string(std::atoi(line + 5));
  }
  ~ServiceProcess() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(out_);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& Addr() const { return addr_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::string addr_;
};

}  // namespace spedra::benchcommon
