/*
 * Runs the polling thread that passes queued signals to a handler until it is stopped, refused or
 * the queue closes, and computes saturating deadlines.
 */
#include "herdly/forwarder.h"

#include <utility>

#include "pkg/msync/thread.h"

namespace spedra::herdly {

merrors::Status SignalForwarder::Start(SignalReceiver source, Handler handle) {
  auto thread = msync::StartThread([source = std::move(source), handle = std::move(handle), stop = stop_.get_token()] {
    while (!stop.stop_requested()) {
      std::optional<SignalPtr> signal;
      const mchan::RecvStatus status = source.RecvFor(signal, kStopPoll);
      if (status == mchan::RecvStatus::kClosed) return;
      // Waking without a signal only serves to check the stop token again, which bounds how long
      // Stop waits for an idle queue.
      if (status == mchan::RecvStatus::kTimeout) continue;
      if (!handle(*signal, stop)) return;
    }
  });
  if (!thread) return merrors::Fail(thread.error());
  thread_ = std::move(*thread);
  return {};
}

void SignalForwarder::Stop() {
  if (!thread_.joinable()) return;
  stop_.request_stop();
  thread_.join();
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  // Comparing with the room left before adding keeps the sum from overflowing.
  const auto room = Clock::time_point::max() - now;
  if (d >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace spedra::herdly
