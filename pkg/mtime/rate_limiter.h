// RateLimiter: a token bucket allowing `allow` events per `interval`.
// Tokens refill in proportion to the time since the last refill, at most
// `allow` at once; a fraction of an event accrued at a refill is dropped.
//
// Thread-safe: Allow() may be called from many threads at once. The common
// case is one atomic decrement; refills are serialised by a mutex that also
// guards last_now_. The clock is injected so tests can drive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"

namespace spedra::mtime {

using Clock = std::function<Time()>;

class RateLimiter {
 public:
  RateLimiter(int64_t allow, Duration interval, Clock now = Now);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when an event may happen now (and counts it).
  bool Allow();

 private:
  const double allow_;
  const double interval_;  // nanoseconds
  const Clock now_;
  std::atomic<int64_t> available_;
  std::mutex lock_;  // serialises refills; guards last_now_
  Time last_now_;
};

std::unique_ptr<RateLimiter> NewRateLimiter(int64_t allow, Duration interval, Clock now = Now);

}  // namespace spedra::mtime
