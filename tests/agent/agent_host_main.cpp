// agent_host: runs one agent the way the host process (`tool wrun`) does,
// through the same WrappedRunner, for the whole-agent tests.
//
//   agent_host <persist dir> <http port> <protobuf port>
//
// The log goes to standard output; the exit status is 0 after a clean
// stop and 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "herdly/shutdown_signal.h"
#include "internal/commands/run.h"

using namespace spedra;  // NOLINT(google-build-using-namespace): a test program

int main(int argc, char** argv) {
  herdly::BlockShutdownSignals();
  if (argc != 4) {
    std::fprintf(stderr, "usage: agent_host <persist dir> <http port> <protobuf port>\n");
    return 2;
  }
  auto master = commands::NewHostSignalQueue();
  if (!master) {
    std::fprintf(stderr, "%s\n", master.error().Message().c_str());
    return 1;
  }
  auto runner = commands::WrappedRunner::NewWrappedRunner(argv[1], std::stoll(argv[2]), std::stoll(argv[3]),
                                                          std::nullopt, std::nullopt, /*log_stdout=*/true,
                                                          /*log_stdout_also=*/false, *master);
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().Message().c_str());
    return 1;
  }
  const merrors::Status st = (*runner)->Run(herdly::SignalReceiver(*master));
  if (!st) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads a timed-out stop left behind must not race static destructors.
  _exit(st ? 0 : 1);
}
