// WorkerCommand: a child process run as a worker.
//
// Run starts the child and passes every signal it receives on to it: after
// a HUP it keeps waiting; after a stopping signal it waits for the child to
// exit and returns the exit result ("exit status 3", "signal: terminated").
// Cleanup kills a child that is still running (SIGKILL); a child that has
// been reaped is never signalled again, so a reused pid is never hit.
//
// Children start with an empty signal mask and default signal dispositions
// (SIGPIPE included), standard input from /dev/null, and no descriptors of
// ours beyond the standard three.
//
// Run, Cleanup and Pid may be called from different threads; Run is called
// once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "herdly/worker.h"

namespace spedra::herdly::workercmd {

// Where a child's standard output or error goes.
struct Output {
  enum class Kind { kInherit, kFd, kDevNull };
  Kind kind = Kind::kInherit;
  int fd = -1;  // for kFd; stays ours (the child gets a copy)

  static Output Inherit() { return Output{}; }
  static Output Fd(int fd) { return Output{Kind::kFd, fd}; }
  static Output DevNull() { return Output{Kind::kDevNull, -1}; }
};

// A prepared child-process command.
struct Command {
  // The program: a path, or a bare name looked up in PATH.
  std::string path;
  // The arguments after the program name (argv[0] is `path`).
  std::vector<std::string> args;
  // "KEY=value" entries; none: the environment of this process.
  std::optional<std::vector<std::string>> env;
  Output standard_output;
  Output standard_error;
  // The child's working directory; none: this process's.
  std::optional<std::string> dir;
};

class WorkerCommand : public Worker {
 public:
  WorkerCommand(std::string name, std::optional<Command> cmd);

  merrors::Status Cleanup() override;
  merrors::Status Init() override;
  merrors::Status Run(SignalReceiver signals) override;

  // The child's process id; 0 before it started.
  pid_t Pid() const;

  struct State;  // shared with the thread that waits for the child

 private:
  const std::string name_;
  const std::optional<Command> cmd_;
  const std::shared_ptr<State> state_;
};

std::shared_ptr<WorkerCommand> NewWorkerCommand(std::string name, std::optional<Command> cmd);

// The text of a wait status, as the exit error reads: "exit status 3",
// "signal: killed", with " (core dumped)" when a core was written.
std::string ExitStatusText(int wait_status);

}  // namespace spedra::herdly::workercmd
