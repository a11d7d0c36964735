// Workers that wrap another worker and add a recurring pattern.
//
//   TimeoutWorker     bounds how long a stop may take.
//   IgnoreHUPWorker   drops HUP signals; passes the first stopping signal.
//   RepeatableWorker  runs the worker at once and on every tick of a period.
//   FuzzyRepeater     runs it after jittered delays measured between runs.
//
// Init and Cleanup of each wrapper call the wrapped worker's and return
// their results unchanged. A wrapper is one worker: Init, Run and Cleanup
// follow the Worker contract. The wrapped worker is shared: a TimeoutWorker
// that gave up leaves the wrapped Run going on in the background, holding
// what it uses, and its Cleanup may then run while that Run still does.
// A wrapper whose own thread cannot start returns that failure from Run
// ("start thread: ..."), without running the wrapped worker.
#pragma once

#include <memory>

#include "herdly/worker.h"
#include "pkg/mtime/duration.h"

namespace spedra::herdly::workerwrappers {

// After a graceful signal the wrapped worker gets graceTimeout to return,
// after any other stopping signal immediateTimeout; the earliest deadline
// wins. On time-out Run returns "Failed to finish shutting down in time
// <duration>". Both time-outs must be positive.
class TimeoutWorker : public Worker {
 public:
  TimeoutWorker(mtime::Duration grace_timeout, mtime::Duration immediate_timeout, std::shared_ptr<Worker> callback)
      : grace_timeout_(grace_timeout), immediate_timeout_(immediate_timeout), callback_(std::move(callback)) {}

  merrors::Status Cleanup() override { return callback_->Cleanup(); }
  merrors::Status Init() override { return callback_->Init(); }
  merrors::Status Run(SignalReceiver signals) override;

 private:
  const mtime::Duration grace_timeout_;
  const mtime::Duration immediate_timeout_;
  const std::shared_ptr<Worker> callback_;
};

// The wrapped worker sees at most one signal, never a HUP.
class IgnoreHUPWorker : public Worker {
 public:
  explicit IgnoreHUPWorker(std::shared_ptr<Worker> callback) : callback_(std::move(callback)) {}

  merrors::Status Cleanup() override { return callback_->Cleanup(); }
  merrors::Status Init() override { return callback_->Init(); }
  merrors::Status Run(SignalReceiver signals) override;

 private:
  const std::shared_ptr<Worker> callback_;
};

// Runs the wrapped worker at once and again at every tick of runTime
// (ticks that fall during a run merge into one, which starts the next run
// as soon as the current one ends), ignoring its results, until the first
// stopping signal; then returns success. runTime must be positive.
class RepeatableWorker : public Worker {
 public:
  RepeatableWorker(mtime::Duration run_time, std::shared_ptr<Worker> callback)
      : run_time_(run_time), callback_(std::move(callback)) {}

  merrors::Status Cleanup() override { return callback_->Cleanup(); }
  merrors::Status Init() override { return callback_->Init(); }
  merrors::Status Run(SignalReceiver signals) override;

 private:
  const mtime::Duration run_time_;
  const std::shared_ptr<Worker> callback_;
};

// Runs the wrapped worker after jitter(firstTime), then again
// jitter(subsequentTimes) after the end of each run, until the first
// stopping signal (success) or the first failing run (its error). jitter
// gives a value between 0.9 and 1.1 times the duration, at least 1 ns.
class FuzzyRepeater : public Worker {
 public:
  FuzzyRepeater(mtime::Duration first_time, mtime::Duration subsequent_times, std::shared_ptr<Worker> callback)
      : first_time_(first_time), subsequent_times_(subsequent_times), callback_(std::move(callback)) {}

  merrors::Status Cleanup() override { return callback_->Cleanup(); }
  merrors::Status Init() override { return callback_->Init(); }
  merrors::Status Run(SignalReceiver signals) override;

 private:
  const mtime::Duration first_time_;
  const mtime::Duration subsequent_times_;
  const std::shared_ptr<Worker> callback_;
};

std::shared_ptr<TimeoutWorker> NewTimeoutWorker(mtime::Duration grace_timeout, mtime::Duration immediate_timeout,
                                                std::shared_ptr<Worker> callback);
std::shared_ptr<IgnoreHUPWorker> NewIgnoreHUPWorker(std::shared_ptr<Worker> callback);
std::shared_ptr<RepeatableWorker> NewRepeatableWorker(mtime::Duration run_time, std::shared_ptr<Worker> callback);
std::shared_ptr<FuzzyRepeater> NewFuzzyRepeater(mtime::Duration first_time, mtime::Duration subsequent_times,
                                                std::shared_ptr<Worker> callback);

}  // namespace spedra::herdly::workerwrappers
