// `run` (the service monitor) and `tool wrun` (the host process); the work
// itself is internal/commands'.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/orvane-spedra/common.h"
#include "herdly/director.h"
#include "herdly/shutdown_signal.h"
#include "herdly/workerwrappers/wrappers.h"
#include "internal/commands/run.h"
#include "internal/utils/log.h"
#include "pkg/mlog/sink.h"
#include "pkg/mpubnub/pubnub.h"
#include "product.h"
#include "signal_generator.h"

namespace spedra::orvane_spedra {

namespace {

// The two commands hold separate RunOptions, so options parsed for one never show up in the other.
struct RunCLI : mcli::Command {
  RunOptions run;
};

struct WrunCLI : mcli::Command {
  RunOptions run;
};

RunCLI runCLI;
WrunCLI wrunCLI;

// The monitor's period. Test builds may shorten it (milliseconds in
// ORVANE_SPEDRA_TEST_RUN_PERIOD_MS) so that relaunches can be watched.
mtime::Duration MonitorPeriod() {
  // Durations here count nanoseconds: 60 times 1'000'000'000 is one minute.
  constexpr int64_t kMinute = 60LL * 1'000'000'000;
  // Outside test builds the variable is not even looked up, so the period is always one minute.
  if (!TestBuild()) return mtime::Duration(kMinute);
  const char* v = std::getenv("ORVANE_SPEDRA_TEST_RUN_PERIOD_MS");  // NOLINT(concurrency-mt-unsafe): no thread yet
  if (v == nullptr) return mtime::Duration(kMinute);
  // atoll gives 0 for text that does not start with a number, so such text, zero and negative
  // values all fall back to a minute. "250" becomes 250 * 1'000'000 = 250'000'000 ns, a quarter of
  // a second.
  const long long ms = std::atoll(v);
  return mtime::Duration(ms > 0 ? ms * 1'000'000 : kMinute);
}

// Checks the configuration, builds the step that is to be repeated, and lets a director run it
// until it ends. Failures while setting up exit with 1, errors from the run itself with 2. The
// code relies on Exit not returning, as *step and *signals are used straight after their checks.
int RunFunc(mcli::Command&) {
  // Has to come before anything that may start a thread: a new thread inherits the signal mask of
  // its creator, so blocking later would miss threads that already run.
  herdly::BlockShutdownSignals();
  const RunOptions& o = runCLI.run;
  if (!commands::runConfigCheckOkay(o.Persist)) Exit(1);
  auto step = commands::RunStep::NewRun(o.Persist, o.LogStdout, o.LogStdoutAlso);
  if (!step) {
    std::cerr << step.error().Message() << "\n";
    Exit(1);
  }
  auto signals = herdly::NewDefaultShutdownSignal();
  if (!signals) {
    std::cerr << signals.error().Message() << "\n";
    Exit(1);
  }
  namespace ww = herdly::workerwrappers;
  auto director = herdly::NewDirector(SignalGenerator, *signals);
  // The repeating worker runs the step with MonitorPeriod between its rounds, and the HUP wrapper
  // goes around the whole repetition, not around a single round.
  director->AddWorker("run", ww::NewIgnoreHUPWorker(ww::NewRepeatableWorker(MonitorPeriod(), *step)));
  const std::vector<merrors::Error> errs = director->Execute();
  if (errs.empty()) return 0;
  std::vector<utils::LogValue> pairs;
  // Each error adds a key and a value, so two errors give four entries: "run err", the first
  // message, "run err", the second message.
  for (const auto& e : errs) pairs.insert(pairs.end(), {"run err", e.Message()});
  utils::Log(*mlog::StdoutSink(), "failure running orvane-spedra service", merrors::Error("run execute failed"), pairs);
  Exit(2);
}

// Sets up the signal queue and the runner, then stays in Run until the agent ends. As in RunFunc,
// setup failures exit with 1 and a failed run with 2.
int WrunFunc(mcli::Command&) {
  herdly::BlockShutdownSignals();
  const RunOptions& o = wrunCLI.run;
  if (!commands::runConfigCheckOkay(o.Persist)) Exit(1);
  // One queue carries the operating system's signals and the agent's own
  // restart requests alike.
  auto queue = commands::NewHostSignalQueue();
  if (!queue) {
    std::cerr << queue.error().Message() << "\n";
    Exit(1);
  }
  // Shared ownership, because the runner gets the queue to post its requests while the receiver
  // passed to Run reads from the same one. Two separate queues would lose those requests.
  const std::shared_ptr<herdly::SignalQueue> master = *queue;
  auto runner = commands::WrappedRunner::NewWrappedRunner(o.Persist, o.HTTPPort, o.ProtobufPort, o.Debug, o.AutoUpdates,
                                                          o.LogStdout, o.LogStdoutAlso, master);
  if (!runner) {
    std::cerr << runner.error().Message() << "\n";
    Exit(1);
  }
  // Test builds may point the notification workers at a loopback fake,
  // whose certificate is its own.
  if (TestBuild()) {
    // The overrides are written into AgentOptions before Run is called. With the variable unset
    // both members keep what NewWrappedRunner gave them.
    if (const char* origin = std::getenv("ORVANE_SPEDRA_TEST_PUBNUB_ORIGIN")) {  // NOLINT(concurrency-mt-unsafe)
      (*runner)->AgentOptions.PubNubOrigin = origin;
      (*runner)->AgentOptions.NewPubNubClient = [](mpubnub::Config pc) {
        // The lambda takes its configuration by value, so the changed setting stays with the
        // client being made.
        pc.InsecureSkipVerify = true;
        return mpubnub::NewPubNub(std::move(pc));
      };
    }
  }
  if (auto st = (*runner)->Run(herdly::SignalReceiver(master)); !st) {
    std::cout << "Wrun exited with error: " << st.error().Message() << "\n";
    Exit(2);
  }
  return 0;
}

}  // namespace

// Puts run under the root and wrun under tool. Both register the same RunOptions set, which lets
// the child accept the command-line options that run was started with.
void RegisterRunCommands(const Groups& g) {
  g.root->AddSubcommand("run", &runCLI);
  runCLI.QuickHelp = "Run the agent.";
  runCLI.Help =
      "\n{{.Command}}\n\n"
      "Runs the agent, starting up any configured services for use.\n\n"
      "# Process management details\n\n"
      "Two processes run: this \"run\" process and its \"tool wrun\" child, which \"run\" launches with the same "
      "command-line options. The split serves automatic upgrades and restarts from the dashboard.\n\n"
      "The service may download a new version of itself and store it as orvane-spedra-next. During the "
      "maintenance window (midnight by default) \"tool wrun\" exits, and \"run\" renames orvane-spedra-next to "
      "orvane-spedra, keeping an orvane-spedra-previous when an orvane-spedra was there, and launches it with "
      "\"tool wrun\" again.\n\n"
      "The \"run\" process never exits unless asked to shut down, so it keeps running the installed version it "
      "started with, which may be older; the part of the code that it uses is small.\n\n"
      "Automatic upgrades are turned off with \"config set NoAutoUpdates true\"; any orvane-spedra or "
      "orvane-spedra-next files should then be removed from the persist directory, or \"run\" uses them to launch "
      "\"tool wrun\".\n";
  runCLI.run.Register(runCLI);
  runCLI.Func = RunFunc;

  g.tool->AddSubcommand("wrun", &wrunCLI);
  wrunCLI.QuickHelp = "Run the agent (called by \"orvane-spedra run\" usually).";
  wrunCLI.Help =
      "\n{{.Command}}\n\n"
      "Runs the agent, starting up any configured services for use.\n\n"
      "This is usually launched by \"run\" and not directly; see the help of \"run\" for details.\n";
  wrunCLI.run.Register(wrunCLI);
  wrunCLI.Func = WrunFunc;
}

}  // namespace spedra::orvane_spedra
