// The two processes of the running agent.
//
// RunStep (the monitor's `Run` record) is one step of the service monitor (`orvane-spedra run`): it swaps a
// downloaded orvane-spedra-next into place, launches the installed
// executable as `tool wrun` with the monitor's own arguments, sends the
// child's standard output to the rotating run log and waits for the child.
// The monitor repeats the step (at once, then at every tick of its period).
// A step checks an orvane-spedra-next with "-version" before it swaps it
// in, and rolls back to orvane-spedra-previous when a swapped-in
// executable keeps failing right after its start: its child ends on its
// own within kStartWindow of its start with any status, or fails within
// kSettleTime, kRollbackAfter times in a row. A child that ends because
// the monitor was asked to stop counts for nothing.
//
// WrappedRunner is the host process (`tool wrun`): the agent as the only
// worker of a director whose signal queue is also the agent's master
// shutdown queue.
//
// Thread safety: a RunStep is driven by one thread at a time (its repeating
// wrapper); its state across steps needs no lock. A WrappedRunner's Run is
// called once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "herdly/signal.h"
#include "herdly/worker.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/sink.h"

namespace spedra::commands {

// The error of a monitor step that did not end cleanly.
const merrors::Error& ErrRun();

// The process's arguments (from /proc/self/cmdline).
std::vector<std::string> ProcessArgs();

// False (with the message on standard error) when the persist directory
// has no configuration file yet; a load failure ends the process (status 1).
bool runConfigCheckOkay(const std::string& persist);

class RunStep : public herdly::Worker {
 public:
  // The child's arguments are the process arguments after the last "run".
  static merrors::Result<std::shared_ptr<RunStep>> NewRun(std::string persist, bool log_stdout, bool log_stdout_also);
  static merrors::Result<std::shared_ptr<RunStep>> NewRunArgs(std::string persist, bool log_stdout,
                                                              bool log_stdout_also, std::vector<std::string> args);

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override;
  merrors::Status Run(herdly::SignalReceiver signals) override;

  // Time limit of every "-version" run.
  static constexpr std::chrono::seconds kVersionTimeout{10};
  // A swapped-in executable whose child fails its start this many times in
  // a row is replaced by the previous one.
  static constexpr int kRollbackAfter = 3;
  // A child that ends on its own this soon, whatever its status, did not
  // start: the agent's own restarts (maintenance window, dashboard) come
  // later than this.
  static constexpr std::chrono::seconds kStartWindow{10};
  // A child that fails this soon did not settle.
  static constexpr std::chrono::minutes kSettleTime{5};

 private:
  struct Paths {
    std::string previous, current, next;
  };
  Paths BinaryPaths() const;
  std::shared_ptr<mlog::Sink> LogOutput();
  void Swap(mlog::Sink& out, const Paths& p);
  // After a child of a swapped-in executable ended.
  void WatchAfterSwap(mlog::Sink& out, const Paths& p, const std::optional<merrors::Error>& err,
                      std::chrono::steady_clock::duration ran, bool stop_asked);
  std::string ChildExecutable(const Paths& p) const;

  std::string persist_;
  bool flagLogStdout_ = false;
  bool flagLogStdoutAlso_ = false;
  std::vector<std::string> args_;
  config::ConfigPtr cfg_;

  std::shared_ptr<mlog::Sink> runLog_;  // opened by the first step, kept across steps
  bool watchingSwap_ = false;           // the current executable was swapped in recently
  int failuresAfterSwap_ = 0;
};

// The host process's master shutdown queue: the operating system's
// shutdown signals (relayed by a detached thread) and the agent's own
// restart requests arrive on it alike. Call after BlockShutdownSignals.
merrors::Result<std::shared_ptr<herdly::SignalQueue>> NewHostSignalQueue();

class WrappedRunner {
 public:
  static merrors::Result<std::unique_ptr<WrappedRunner>> NewWrappedRunner(
      std::string persist, std::optional<int64_t> http_port, std::optional<int64_t> protobuf_port,
      std::optional<bool> debug, std::optional<bool> auto_updates, bool log_stdout, bool log_stdout_also,
      std::shared_ptr<herdly::SignalQueue> master_shutdown_chan);
  // Runs the agent until a stop; the director's errors as one error.
  merrors::Status Run(herdly::SignalReceiver signals);

  // Seams of the agent (tests point it at loopback fakes).
  agent::Options AgentOptions;

 private:
  std::optional<bool> flagDebug_;
  std::string flagPersist_;
  std::optional<int64_t> flagHTTPPort_;
  std::optional<int64_t> flagProtobufPort_;
  std::optional<bool> flagAutoUpdates_;
  bool flagLogStdout_ = false;
  bool flagLogStdoutAlso_ = false;
  std::shared_ptr<herdly::SignalQueue> masterShutdownChan_;
  config::ConfigPtr cfg_;
};

}  // namespace spedra::commands
