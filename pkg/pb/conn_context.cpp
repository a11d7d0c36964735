#include "pkg/pb/conn_context.h"

#include <map>
#include <mutex>
#include <vector>

namespace spedra::pb {

struct Context::Registration::State {
  std::mutex mu;  // guards the fields below
  bool cancelled = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The link that cancels this state with its parent's (set once, at
  // creation).
  std::unique_ptr<Registration> parent_link;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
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
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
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
