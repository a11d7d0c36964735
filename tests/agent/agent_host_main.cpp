// agent_host: runs one agent the way the host process does, for the
// whole-agent tests: the agent as the only worker of a director whose
// signal queue is also the agent's master shutdown queue, SIGHUP ignored,
// the stop bounded by 30 minutes (graceful) or 10 seconds (immediate).
//
//   agent_host <persist dir> <http port> <protobuf port>
//
// The log goes to standard output; the exit status is 0 after a clean
// stop and 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "herdly/director.h"
#include "herdly/shutdown_signal.h"
#include "herdly/workerwrappers/wrappers.h"
#include "internal/agent/agent.h"
#include "pkg/msync/thread.h"
#include "signal_generator.h"

using namespace spedra;  // NOLINT(google-build-using-namespace): a test program

int main(int argc, char** argv) {
  herdly::BlockShutdownSignals();
  if (argc != 4) {
    std::fprintf(stderr, "usage: agent_host <persist dir> <http port> <protobuf port>\n");
    return 2;
  }
  auto os_signals = herdly::NewDefaultShutdownSignal();
  if (!os_signals) {
    std::fprintf(stderr, "%s\n", os_signals.error().Message().c_str());
    return 1;
  }
  // One queue for the operating system's signals and the agent's own
  // restart requests, as the host process has.
  auto master = herdly::NewSignalQueue(0);
  auto relay = msync::StartThread([os = *os_signals, master] {
    while (auto s = os.Recv()) {
      if (!master->Send(*s)) break;
    }
  });
  if (!relay) return 1;
  relay->detach();

  agent::Overrides ov;
  ov.HTTPPort = std::stoll(argv[2]);
  ov.ProtobufPort = std::stoll(argv[3]);
  ov.MemLogLines = 100;
  auto a = agent::StandardAgent::New(master, argv[1], "", nullptr, 0, 0, ov);
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().Message().c_str());
    return 1;
  }
  auto director = herdly::NewDirector(SignalGenerator, herdly::SignalReceiver(master));
  namespace ww = herdly::workerwrappers;
  director->AddWorker("agent", ww::NewTimeoutWorker(mtime::Duration(30LL * 60 * 1'000'000'000),
                                                    mtime::Duration(10LL * 1'000'000'000), ww::NewIgnoreHUPWorker(*a)));
  const std::vector<merrors::Error> errs = director->Execute();
  for (const auto& e : errs) std::fprintf(stderr, "%s\n", e.Message().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads a timed-out stop left behind must not race static destructors.
  _exit(errs.empty() ? 0 : 1);
}
