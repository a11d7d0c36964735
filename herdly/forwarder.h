// SignalForwarder: a thread that takes signals from a queue and hands each
// to a callback, and that can be stopped.
//
// The wrappers and the director read their incoming queue in a thread of
// their own while they wait for something else. When the owner is done the
// forwarder must stop reading, or it would steal signals meant for the next
// reader of the same queue (a repeated worker reads the same queue once per
// run). Stop() asks the thread to end and joins it; the thread notices
// within kStopPoll. A callback that returns false ends the forwarder, and so
// does a closed source queue.
//
// The callback runs on the forwarder's thread. Start, Stop and the
// destructor belong to the owner and are never called from inside the
// callback.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "herdly/signal.h"
#include "pkg/merrors/error.h"

namespace spedra::herdly {

inline constexpr std::chrono::milliseconds kStopPoll{20};

class SignalForwarder {
 public:
  // Takes the signal and the thread's stop token; returns whether to go on.
  using Handler = std::function<bool(const SignalPtr&, const std::stop_token&)>;

  SignalForwarder() = default;
  ~SignalForwarder() { Stop(); }
  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;

  // Starts the thread, once. Fails (and nothing reads `source`) when no
  // thread can be started.
  merrors::Status Start(SignalReceiver source, Handler handle);
  // Ends and joins the thread; harmless when it never started.
  void Stop();

 private:
  std::stop_source stop_;
  std::thread thread_;
};

// Puts `value` into `queue`, waiting for room, unless `stop` is requested
// first or the queue is closed (false in both cases).
template <typename T>
bool SendUnlessStopped(mchan::Chan<T>& queue, const T& value, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (queue.SendFor(value, kStopPoll)) return true;
    if (queue.Closed()) return false;
  }
  return false;
}

// A steady-clock deadline `d` from now, saturating instead of overflowing
// for very long durations; negative durations give now.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d);

}  // namespace spedra::herdly
