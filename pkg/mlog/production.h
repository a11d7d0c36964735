// The production preset of the logger, for the tools that build their own:
// JSON lines at the given level, a "stacktrace" member on entries from
// error up, and sampling, so that a flood of one message cannot swamp the
// output.
//
// Sampling: within each tick (one second), of the entries with the same
// level and message the first `first` are written and after that every
// `thereafter`-th; the rest are dropped.
//
// Thread safety: the cores may be used from any number of threads at once;
// the sampler's counts are guarded by its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/mlog/logger.h"

namespace spedra::mlog {

struct SamplingOptions {
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  uint64_t first = 100;
  uint64_t thereafter = 100;  // 0: nothing beyond `first`
};

// A core that samples what it hands on to `inner`.
std::shared_ptr<const Core> NewSamplerCore(std::shared_ptr<const Core> inner, SamplingOptions options = {});

// A core that fills in the entry's stack (this thread's call stack) for
// entries from error up before `inner` writes them.
std::shared_ptr<const Core> NewStacktraceCore(std::shared_ptr<const Core> inner);

// JSON lines to `sink` from `level` on, with stack traces on error entries
// and the default sampling.
Logger NewProductionLogger(std::shared_ptr<Sink> sink, Level level = Level::kInfo);

}  // namespace spedra::mlog
