// The repeaters' own copy of the system's jitter: a random duration near d.
// Kept here so the worker library depends on nothing but the duration type.
// Safe to call from any thread.
#pragma once

#include "pkg/mtime/duration.h"

namespace spedra::herdly::workerwrappers::internal {

// Uniform in [0.9 |d|, 1.1 |d|] (whole nanoseconds, at least 1 ns), with
// the sign of d; the jitter of 0 is 1 ns.
mtime::Duration Jitter(mtime::Duration d);

}  // namespace spedra::herdly::workerwrappers::internal
