// StallGuard: gives up on a transfer that makes no progress. It calls its
// abort function once when neither Touch has been called nor the activity
// clock (when given: the time of the last byte on the connection) has
// moved for `limit` (the function must make the waiting operation return:
// close a stream, cancel a context). A long transfer that keeps moving,
// however slowly, is never cut short.
//
//   StallGuard guard(60s, [&] { content->Close(); });
//   if (auto st = guard.Start(); !st) return st;
//   ... each piece: guard.Touch(); ...
//   guard.Stop();
//   if (guard.Fired()) return guard.Error("get");
//
// Thread safety: Touch, Fired and Stop may be called from any thread; the
// abort function runs on the guard's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "pkg/merrors/error.h"
#include "pkg/msync/mutex.h"

namespace spedra::orvane_spedra {

class StallGuard {
 public:
  // The steady-clock time of the last activity seen elsewhere, in
  // nanoseconds since the clock's epoch; none when absent.
  using ActivityClock = std::function<std::chrono::steady_clock::time_point()>;
  StallGuard(std::chrono::nanoseconds limit, std::function<void()> abort, ActivityClock activity = nullptr);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  merrors::Status Start();
  void Touch();
  // Ends the watch (and waits for the guard's thread); idempotent.
  void Stop();
  bool Fired();
  // "<what>: no progress from <addr> for <limit>".
  merrors::Error Error(std::string_view what, std::string_view addr) const;

 private:
  using Clock = std::chrono::steady_clock;
  const std::chrono::nanoseconds limit_;
  const std::function<void()> abort_;
  const ActivityClock activity_;
  std::thread thread_;  // the owner's only
  msync::Mutex mu_;
  msync::CondVar cv_;
  Clock::time_point last_ SPEDRA_GUARDED_BY(mu_);
  bool stopped_ SPEDRA_GUARDED_BY(mu_) = false;
  bool fired_ SPEDRA_GUARDED_BY(mu_) = false;
};

}  // namespace spedra::orvane_spedra
