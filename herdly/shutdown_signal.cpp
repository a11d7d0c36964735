/*
 * Turns blocked process signals into queue entries through one detached thread that waits for them
 * and ends after the first signal other than SIGHUP.
 */
#include "herdly/shutdown_signal.h"

#include <pthread.h>
#include <signal.h>

#include "pkg/msync/thread.h"

namespace spedra::herdly {
namespace {

sigset_t ShutdownSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = ShutdownSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

merrors::Result<SignalReceiver> NewDefaultShutdownSignal() {
  // Harmless when main already did it; covers the calling thread otherwise.
  BlockShutdownSignals();
  // With no buffer, Send waits for a reader, so the relay does not collect the next signal until
  // this one is taken.
  auto out = NewSignalQueue(0);
  auto relay = msync::StartDetachedThread([out] {
    const sigset_t set = ShutdownSignalSet();
    for (;;) {
      int signal = 0;
      // sigwait needs these signals blocked; the thread inherits that mask from its creator.
      if (sigwait(&set, &signal) != 0) continue;
      if (!out->Send(NewDefaultSignal(signal))) return;
      if (signal != SIGHUP) return;
    }
  });
  if (!relay) return merrors::Fail(relay.error());
  return SignalReceiver(out);
}

}  // namespace spedra::herdly
