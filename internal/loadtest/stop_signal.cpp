/*
 * A one-shot stop signal that threads can poll, wait on or subscribe to, with its state guarded by
 * one mutex.
 */
#include "internal/loadtest/stop_signal.h"

#include <vector>

namespace spedra::loadtest {

void StopSignal::Raise() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
  }
  cv_.notify_all();
  // Callbacks run without the lock, so they may call back into this signal.
  for (auto& fn : run) fn();
}

bool StopSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool StopSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return raised_; });
}

uint64_t StopSignal::Subscribe(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      const uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // A late subscriber is called at once on its own thread, so a signal raised earlier is not
  // missed.
  fn();
  return 0;
}

// A Raise on another thread may already have taken the callback, which can then still run after
// this returns.
void StopSignal::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

StopLink::StopLink(StopSignalPtr from, StopSignalPtr to) : from_(std::move(from)) {
  // The callback shares ownership of the target, so it stays valid even if it runs after the link
  // is gone.
  id_ = from_->Subscribe([to = std::move(to)] { to->Raise(); });
}

StopLink::~StopLink() { from_->Unsubscribe(id_); }

}  // namespace spedra::loadtest
