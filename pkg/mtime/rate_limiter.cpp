/*
 * Counts events down from an atomic stock and, once that runs out, refills it under a lock from
 * the time passed since the last refill.
 */
#include "pkg/mtime/rate_limiter.h"

#include <algorithm>
#include <utility>

namespace spedra::mtime {

// last_now_ is set by calling now_, so now_ must stay declared before it in the class.
RateLimiter::RateLimiter(int64_t allow, Duration interval, Clock now)
    : allow_(static_cast<double>(allow)),
      interval_(static_cast<double>(interval.Nanoseconds())),
      now_(std::move(now)),
      available_(allow),
      last_now_(now_()) {}

bool RateLimiter::Allow() {
  if (available_.fetch_sub(1) - 1 >= 0) return true;
  available_.fetch_add(1);
  std::lock_guard<std::mutex> hold(lock_);
  if (available_.fetch_sub(1) - 1 >= 0) return true;  // refilled meanwhile
  const Time t = now_();
  const double e = static_cast<double>(t.Sub(last_now_).Nanoseconds()) / interval_ * allow_;
  // Compared as doubles first so a huge or NaN ratio cannot overflow.
  if (!(e >= 1)) {
    // last_now_ is left alone here, so part of an event keeps building up.
    available_.fetch_add(1);
    return false;
  }
  const double capped = std::min(std::trunc(allow_), std::trunc(e));
  // The - 1 is this caller's own event.
  available_.store(static_cast<int64_t>(capped) - 1);
  last_now_ = t;
  return true;
}

std::unique_ptr<RateLimiter> NewRateLimiter(int64_t allow, Duration interval, Clock now) {
  return std::make_unique<RateLimiter>(allow, interval, std::move(now));
}

}  // namespace spedra::mtime
