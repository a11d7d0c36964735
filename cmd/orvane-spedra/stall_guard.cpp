#include "cmd/orvane-spedra/stall_guard.h"

#include "pkg/msync/thread.h"
#include "pkg/mtime/duration.h"

namespace spedra::orvane_spedra {

StallGuard::StallGuard(std::chrono::nanoseconds limit, std::function<void()> abort)
    : limit_(limit), abort_(std::move(abort)), last_(Clock::now()) {}

StallGuard::~StallGuard() { Stop(); }

merrors::Status StallGuard::Start() {
  auto th = msync::StartThread([this] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const Clock::time_point due = last_ + limit_;
      if (Clock::now() >= due) {
        fired_ = true;
        lock.unlock();
        abort_();
        return;
      }
      cv_.wait_until(lock, due);
    }
  });
  if (!th) return merrors::Fail(th.error());
  thread_ = std::move(*th);
  return {};
}

void StallGuard::Touch() {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
}

void StallGuard::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StallGuard::Fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

merrors::Error StallGuard::Error(std::string_view what, std::string_view addr) const {
  return merrors::Errorf("{}: no progress from {} for {}", what, addr, mtime::Duration(limit_).String());
}

}  // namespace spedra::orvane_spedra
