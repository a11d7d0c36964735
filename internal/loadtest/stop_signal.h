// StopSignal: a one-shot stop signal that stays raised for every waiter,
// with callbacks, so that one party can follow several signals without a
// thread per signal (a job stops when its client closes, when its poster
// goes away, or when its request is done).
//
// Thread safety: every method may be called from any thread at once. A
// callback runs once, on the raising thread (or at once on the
// subscribing thread when already raised), and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace spedra::loadtest {

class StopSignal {
 public:
  void Raise();
  bool Raised() const;
  void Wait() const;
  // True when raised before `timeout` passed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Calls `fn` when the signal is raised, unless the returned id has been
  // passed to Unsubscribe before.
  uint64_t Subscribe(std::function<void()> fn);
  void Unsubscribe(uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;                                  // guarded by mu_
  uint64_t next_id_ = 1;                                 // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

// Raises `to` when `from` is raised, for as long as the link lives.
class StopLink {
 public:
  StopLink(StopSignalPtr from, StopSignalPtr to);
  ~StopLink();
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

 private:
  StopSignalPtr from_;
  uint64_t id_;
};

}  // namespace spedra::loadtest
