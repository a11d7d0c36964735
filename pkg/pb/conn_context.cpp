#include "pkg/pb/conn_context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace spedra::pb {

struct Context::Registration::State {
  std::mutex mu;                // guards the fields below
  std::condition_variable ran;  // signalled after each callback Cancel ran
  bool cancelled = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback that Cancel runs now (0 when none) and Cancel's thread.
  uint64_t running = 0;
  std::thread::id canceller;
  // The link that cancels this state with its parent's (set once, at
  // creation).
  std::unique_ptr<Registration> parent_link;

  // The callbacks are taken out one at a time under the lock: one whose
  // registration is dropped before its turn never runs, and a drop during
  // its run waits for it (see Drop).
  void Cancel() {
    std::unique_lock lock(mu);
    if (cancelled) return;
    cancelled = true;
    canceller = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // what it captured goes before its registrant is told
      lock.lock();
      running = 0;
      ran.notify_all();
    }
  }
  // A callback often touches what its registrant frees right after the
  // drop: a drop from another thread waits while that callback runs. On
  // Cancel's own thread (a callback dropping a registration) nothing waits.
  void Drop(uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    if (canceller == std::this_thread::get_id()) return;
    ran.wait(lock, [&] { return running != id; });
  }
  bool IsCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  state_->Drop(id_);
  state_.reset();
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (deadline < c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const { return WithDeadline(Clock::now() + timeout); }

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  c.cancel_ = state;
  if (cancel_) {
    // The parent keeps only a weak link, so a finished child is not kept
    // alive by a long-lived parent beyond its small entry.
    std::weak_ptr<CancelState> weak = state;
    auto reg = OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
    state->parent_link = std::make_unique<Registration>(std::move(reg));
  }
  return {c, [state] { state->Cancel(); }};
}

std::optional<merrors::Error> Context::Err() const {
  if (cancel_ && cancel_->IsCancelled()) return merrors::Error(ErrContextCanceled);
  if (HasDeadline() && Clock::now() >= deadline_) return merrors::Error(ErrContextDeadlineExceeded);
  return std::nullopt;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return Registration();
  uint64_t id;
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->cancelled) {
      id = ++cancel_->next_id;
      cancel_->callbacks.emplace(id, std::move(fn));
      return Registration(cancel_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace spedra::pb
