// Context: the deadline and cancellation that callers hand to every
// operation of the Protobuf client, in place of Go's context.Context. A
// context ends when its deadline passes or when it (or a context it was
// derived from) is cancelled; Err() then tells which.
//
// Contexts are cheap immutable handles: copy them freely; any number of
// threads may read one, wait on it and cancel it at once. A function given
// to OnCancel runs on the cancelling thread, once, and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/merrors/error.h"

namespace spedra::pb {

// Go's texts for the two ways a context ends.
inline constexpr merrors::Sentinel ErrContextCanceled{"context canceled"};
inline constexpr merrors::Sentinel ErrContextDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that also ends at `deadline` (the earlier deadline wins).
  Context WithDeadline(Clock::time_point deadline) const;
  // A child that also ends `timeout` from now; 0 or less ends it at once.
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child that also ends when the returned function is called (calling it
  // again does nothing). Cancelling a parent cancels its children.
  std::pair<Context, std::function<void()>> WithCancel() const;

  // Clock::time_point::max() when there is none.
  Clock::time_point Deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  // None while the context runs; else "context canceled" or "context
  // deadline exceeded" (tagged with the sentinels above).
  std::optional<merrors::Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Calls `fn` once when the context is cancelled (at once when it already
  // is), unless the registration has been dropped first. Deadlines do not
  // call it: waiters bound themselves by Deadline(). Dropping the
  // registration while `fn` runs on the cancelling thread waits until it
  // has returned, so `fn` may use what lives only as long as the
  // registration; `fn` may drop registrations itself.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Context;
    struct State;
    Registration(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    void Reset();
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  Registration OnCancel(std::function<void()> fn) const;

 private:
  using CancelState = Registration::State;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<CancelState> cancel_;
};

}  // namespace spedra::pb
