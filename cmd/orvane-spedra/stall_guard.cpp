/*
 * Watches a transfer from a thread of its own, which sleeps until the last activity plus the limit
 * and calls the abort function if nothing moved. Touch only stores a new time and does not wake
 * the thread, so it stays cheap. Stop sets the flag, wakes the thread and joins it.
 */
#include "cmd/orvane-spedra/stall_guard.h"

#include <algorithm>

#include "pkg/msync/thread.h"
#include "pkg/mtime/duration.h"

namespace spedra::orvane_spedra {

StallGuard::StallGuard(std::chrono::nanoseconds limit, std::function<void()> abort, ActivityClock activity)
    : limit_(limit), abort_(std::move(abort)), activity_(std::move(activity)) {
  msync::MutexLock lock(&mu_);
  last_ = Clock::now();
}

StallGuard::~StallGuard() { Stop(); }

merrors::Status StallGuard::Start() {
  auto th = msync::StartThread([this] {
    {
      msync::MutexLock lock(&mu_);
      for (;;) {
        if (stopped_) return;
        const Clock::time_point last = activity_ ? std::max(last_, activity_()) : last_;
        const Clock::time_point due = last + limit_;
        // With a limit of 60s and a Touch at 50s, the wake-up at 60s finds due at 110s and waits
        // again.
        if (Clock::now() >= due) break;
        cv_.WaitUntil(&mu_, due);
      }
      fired_ = true;
    }
    // Runs with the mutex released, so the function may call Touch or Fired without deadlock.
    abort_();
  });
  if (!th) return merrors::Fail(th.error());
  thread_ = std::move(*th);
  return {};
}

void StallGuard::Touch() {
  msync::MutexLock lock(&mu_);
  last_ = Clock::now();
}

void StallGuard::Stop() {
  {
    msync::MutexLock lock(&mu_);
    stopped_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

bool StallGuard::Fired() {
  msync::MutexLock lock(&mu_);
  return fired_;
}

merrors::Error StallGuard::Error(std::string_view what, std::string_view addr) const {
  return merrors::Errorf("{}: no progress from {} for {}", what, addr, mtime::Duration(limit_).String());
}

}  // namespace spedra::orvane_spedra
