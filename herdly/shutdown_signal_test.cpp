#include "herdly/shutdown_signal.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "pkg/msync/thread.h"

namespace spedra::herdly {
namespace {

using namespace std::chrono_literals;

// Checks done in a child process (the signal set-up is process-wide).
// Returns 0 when the relay behaved, a step number otherwise.
int RelayScenario() {
  BlockShutdownSignals();
  auto started = NewDefaultShutdownSignal();
  if (!started) return 100;
  SignalReceiver signals = *started;
  auto next = [&]() -> SignalPtr {
    std::optional<SignalPtr> s;
    if (signals.RecvFor(s, 5s) != mchan::RecvStatus::kOk) return nullptr;
    return *s;
  };
  kill(getpid(), SIGHUP);
  SignalPtr s = next();
  if (!s || s->OsSignal() != SIGHUP || !s->HupSignal()) return 1;
  kill(getpid(), SIGHUP);
  s = next();
  if (!s || s->OsSignal() != SIGHUP) return 2;
  kill(getpid(), SIGTERM);
  s = next();
  if (!s || s->OsSignal() != SIGTERM || !s->GracefulSignal()) return 3;
  // The relay has ended: later signals are caught and go nowhere.
  kill(getpid(), SIGINT);
  kill(getpid(), SIGUSR1);
  kill(getpid(), SIGHUP);
  std::optional<SignalPtr> late;
  if (signals.RecvFor(late, 200ms) != mchan::RecvStatus::kTimeout) return 4;
  // A write to a closed pipe fails instead of ending the process.
  int fds[2];
  if (pipe(fds) != 0) return 5;
  close(fds[0]);
  if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return 6;
  return 0;
}

TEST(ShutdownSignalTest, RelaysHupsAndTheFirstStopOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(RelayScenario()), ::testing::ExitedWithCode(0), "");
}

TEST(ShutdownSignalTest, FailsWhenTheRelayCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        msync::ScopedThreadStarter fail(msync::FailingThreadStarter([](int64_t) { return true; }));
        auto signals = NewDefaultShutdownSignal();
        _exit(!signals && signals.error().Message() == "start thread: resource temporarily unavailable" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace spedra::herdly
