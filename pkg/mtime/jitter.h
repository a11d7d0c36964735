// Jitter: a random duration near d, used for every periodic wait and retry
// delay. For d > 0 the result lies in [0.9 d, 1.1 d] (whole nanoseconds),
// never below 1 ns; Jitter(0) is 1 ns; a negative d gives the negated
// jitter of |d|.
//
// Thread-safe: each thread draws from its own uniformly distributed,
// randomly seeded generator.
#pragma once

#include "pkg/mtime/duration.h"

namespace spedra::mtime {

Duration Jitter(Duration d);

}  // namespace spedra::mtime
