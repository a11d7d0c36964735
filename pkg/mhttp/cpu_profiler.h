// The process's CPU profiler: samples where every thread spends CPU time
// (SIGPROF from the process's profiling timer, kProfileHz times per CPU
// second) and writes the samples in the binary CPU profile format of
// gperftools, which pprof and google-pprof read:
//
//   header   0, 3, 0, sampling period in microseconds, 0
//   samples  count, depth, depth program counters (innermost first)
//   trailer  0, 1, 0
//   then the text of /proc/self/maps
//
// every number a native machine word. Symbol names are looked up apart
// (symbol_table.h), as the profiling tools ask for them.
//
//   auto profile = CPUProfile::Start();          // fails while one runs
//   ... (*profile)->Collect() now and then ...
//   std::string bytes = (*profile)->Stop();
//
// Only one profile runs at a time in the process. The signal handler only
// fills a fixed ring of samples (no allocation, no locks of its own) that
// Collect drains; a sample that finds the ring full is dropped. SIGPROF
// interrupts system calls of every thread: the handler is installed with
// SA_RESTART, and the agent's waiting calls retry after EINTR. The handler
// stays installed after the first profile so that a late SIGPROF never
// meets the default disposition (which ends the process).
//
// Thread safety: Start may be called from any thread; a CPUProfile
// belongs to the thread that started it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::mhttp {

// Samples per second of CPU time.
inline constexpr int kProfileHz = 100;

// The failure of a Start while another profile runs.
inline constexpr merrors::Sentinel ErrProfileRunning{"a CPU profile is already running"};

class CPUProfile {
 public:
  CPUProfile(const CPUProfile&) = delete;
  CPUProfile& operator=(const CPUProfile&) = delete;
  // Stops a profile that was not stopped.
  ~CPUProfile();

  static merrors::Result<std::unique_ptr<CPUProfile>> Start();

  // Moves the samples taken so far out of the ring; call it often enough
  // (a few times a second) that the ring does not fill up.
  void Collect();
  // Stops sampling and returns the profile. Once only.
  std::string Stop();

  // Samples dropped because the ring was full.
  uint64_t Dropped() const;

 private:
  CPUProfile() = default;

  bool stopped_ = false;
  std::map<std::vector<uintptr_t>, uint64_t> samples_;  // stack -> count
};

}  // namespace spedra::mhttp
