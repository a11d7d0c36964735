// The process's stop and restart signals as a signal queue.
//
// SIGINT, SIGTERM, SIGUSR1 and SIGHUP are blocked in every thread and taken
// by one thread with sigwait, so no thread is ever interrupted by them and
// they never have their default effect. BlockShutdownSignals must run first
// in main, before any thread starts (threads inherit the mask);
// NewDefaultShutdownSignal then starts the relay thread, once per process.
#pragma once

#include "herdly/signal.h"
#include "pkg/merrors/error.h"

namespace spedra::herdly {

// Blocks the four signals in the calling thread (and so in every thread it
// starts later) and ignores SIGPIPE, so that a write to a closed socket or
// pipe fails with EPIPE instead of ending the process.
void BlockShutdownSignals();

// A hand-over queue fed by a relay thread: every SIGHUP is passed on as a
// HUP signal; the first SIGINT or SIGTERM (graceful) or SIGUSR1
// (immediate) is passed on once and the relay ends. Later signals stay
// caught and have no effect. A delivery while the same signal is still
// waiting to be taken is merged into it. Fails when the relay thread
// cannot start; the signals then stay blocked.
merrors::Result<SignalReceiver> NewDefaultShutdownSignal();

}  // namespace spedra::herdly
