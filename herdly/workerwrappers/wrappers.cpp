#include "herdly/workerwrappers/wrappers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "herdly/forwarder.h"
#include "herdly/workerwrappers/jitter.h"
#include "pkg/mchan/chan.h"
#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"

namespace spedra::herdly::workerwrappers {
namespace {

using Clock = std::chrono::steady_clock;

// What a TimeoutWorker's threads share. The wrapped Run may outlive the
// wrapper's Run, so it lives as long as its last user.
struct TimeoutState {
  msync::Mutex mu;
  msync::CondVar changed;  // a result, or an earlier deadline
  // The wrapped Run's result; once Run has given up, nobody reads it.
  std::optional<merrors::Status> result SPEDRA_GUARDED_BY(mu);
  // The earliest deadline of the stopping signals seen, and the time-out
  // that set it: every stop bounds the wait on its own, the earliest wins.
  std::optional<Clock::time_point> deadline SPEDRA_GUARDED_BY(mu);
  mtime::Duration deadline_timeout SPEDRA_GUARDED_BY(mu);
  std::shared_ptr<SignalQueue> q = NewSignalQueue(1);
};

// The forwarder of both repeaters: every signal goes into q, and the first
// stopping one also sets `finished` and ends the forwarder.
//
// A HUP that finds the slot still holding an unread HUP is merged into it
// rather than waited with: a wrapped worker that does not read its queue
// (a short periodic job) would otherwise leave the forwarder stuck on the
// second HUP, and the stop behind it would never be seen. `finished` is set
// before the stop is put into q, so a stop that arrives between runs ends
// the repetition at once instead of at the next run.
SignalForwarder::Handler RepeaterForwarder(std::shared_ptr<SignalQueue> q, std::shared_ptr<mchan::Event> finished) {
  return [q = std::move(q), finished = std::move(finished)](const SignalPtr& signal, const std::stop_token& stop) {
    if (signal->HupSignal()) {
      q->TrySend(signal);
      return true;
    }
    finished->Set();
    SendUnlessStopped(*q, signal, stop);
    return false;
  };
}

}  // namespace

merrors::Status TimeoutWorker::Run(SignalReceiver signals) {
  auto state = std::make_shared<TimeoutState>();
  const mtime::Duration grace = grace_timeout_;
  const mtime::Duration immediate = immediate_timeout_;
  // The forwarder never waits for the wrapped worker, so every signal is
  // seen and every stop sets its deadline, even when the wrapped worker
  // does not read its queue. A HUP that finds the slot full is merged into
  // what waits there; a stop that finds it full is handed on by a thread of
  // its own (or, when none can start, by the forwarder itself).
  SignalForwarder forwarder;
  auto started =
      forwarder.Start(signals, [state, grace, immediate](const SignalPtr& signal, const std::stop_token& stop) {
        if (signal->HupSignal()) {
          state->q->TrySend(signal);
          return true;
        }
        const mtime::Duration t = signal->GracefulSignal() ? grace : immediate;
        const Clock::time_point at = DeadlineAfter(t.Chrono());
        {
          msync::MutexLock lock(&state->mu);
          if (!state->deadline || at < *state->deadline) {
            state->deadline = at;
            state->deadline_timeout = t;
          }
        }
        state->changed.SignalAll();
        if (!state->q->TrySend(signal) && !msync::StartDetachedThread([state, signal] { state->q->Send(signal); })) {
          SendUnlessStopped(*state->q, signal, stop);
        }
        return true;
      });
  if (!started) return started;
  auto running = msync::StartDetachedThread([state, callback = callback_] {
    merrors::Status status = callback->Run(SignalReceiver(state->q));
    {
      msync::MutexLock lock(&state->mu);
      if (!state->result) state->result = std::move(status);
    }
    state->changed.SignalAll();
    state->q->Close();  // ends hand-overs still waiting for room
  });
  if (!running) return running;

  msync::MutexLock lock(&state->mu);
  for (;;) {
    if (state->result) return std::move(*state->result);
    if (!state->deadline || *state->deadline == Clock::time_point::max()) {
      state->changed.Wait(&state->mu);
    } else if (Clock::now() >= *state->deadline) {
      return merrors::Failf("Failed to finish shutting down in time {}", state->deadline_timeout.String());
    } else {
      state->changed.WaitUntil(&state->mu, *state->deadline);
    }
  }
}

merrors::Status IgnoreHUPWorker::Run(SignalReceiver signals) {
  auto q = NewSignalQueue(1);
  SignalForwarder forwarder;
  auto started = forwarder.Start(signals, [q](const SignalPtr& signal, const std::stop_token&) {
    if (signal->HupSignal()) return true;
    q->TrySend(signal);  // the only item ever put there: the slot is free
    return false;
  });
  if (!started) return started;
  return callback_->Run(SignalReceiver(q));
}

merrors::Status RepeatableWorker::Run(SignalReceiver signals) {
  // Bounded so that tick arithmetic cannot overflow.
  const Clock::duration period =
      std::clamp<Clock::duration>(run_time_.Chrono(), std::chrono::nanoseconds(1), std::chrono::hours(24 * 365 * 100));
  auto q = NewSignalQueue(1);
  auto finished = std::make_shared<mchan::Event>();
  SignalForwarder forwarder;
  // Without its forwarder the repetition could never be stopped.
  if (auto started = forwarder.Start(signals, RepeaterForwarder(q, finished)); !started) return started;

  // Ticks fall at start + k * period; one waits while a run is in progress
  // and the others are dropped, as with a ticker's one-slot channel.
  const Clock::time_point start = Clock::now();
  Clock::time_point next_tick = start + period;
  (void)callback_->Run(SignalReceiver(q));  // a failed run is repeated at the next tick
  while (!finished->WaitUntil(next_tick)) {
    const Clock::time_point now = Clock::now();
    next_tick = start + ((now - start) / period + 1) * period;
    (void)callback_->Run(SignalReceiver(q));  // as above
  }
  q->Close();
  return {};
}

merrors::Status FuzzyRepeater::Run(SignalReceiver signals) {
  auto q = NewSignalQueue(1);
  auto finished = std::make_shared<mchan::Event>();
  SignalForwarder forwarder;
  if (auto started = forwarder.Start(signals, RepeaterForwarder(q, finished)); !started) return started;

  mtime::Duration delay = internal::Jitter(first_time_);
  for (;;) {
    if (finished->WaitUntil(DeadlineAfter(delay.Chrono()))) return {};
    if (merrors::Status status = callback_->Run(SignalReceiver(q)); !status) return status;
    delay = internal::Jitter(subsequent_times_);
  }
}

std::shared_ptr<TimeoutWorker> NewTimeoutWorker(mtime::Duration grace_timeout, mtime::Duration immediate_timeout,
                                                std::shared_ptr<Worker> callback) {
  return std::make_shared<TimeoutWorker>(grace_timeout, immediate_timeout, std::move(callback));
}

std::shared_ptr<IgnoreHUPWorker> NewIgnoreHUPWorker(std::shared_ptr<Worker> callback) {
  return std::make_shared<IgnoreHUPWorker>(std::move(callback));
}

std::shared_ptr<RepeatableWorker> NewRepeatableWorker(mtime::Duration run_time, std::shared_ptr<Worker> callback) {
  return std::make_shared<RepeatableWorker>(run_time, std::move(callback));
}

std::shared_ptr<FuzzyRepeater> NewFuzzyRepeater(mtime::Duration first_time, mtime::Duration subsequent_times,
                                                std::shared_ptr<Worker> callback) {
  return std::make_shared<FuzzyRepeater>(first_time, subsequent_times, std::move(callback));
}

}  // namespace spedra::herdly::workerwrappers
