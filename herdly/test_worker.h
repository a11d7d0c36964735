// TestWorker: a scripted worker for the worker library's own tests.
//
// It records every call and every signal it receives, in a log that
// several workers may share so tests can check the order of calls across
// workers. All accessors are safe to call while Run is going on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "herdly/worker.h"

namespace spedra::herdly::testing {

// Lines like "a.init", "b.run", "a.cleanup", in call order.
class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// What a TestWorker does; set with the chained setters.
struct Script {
  std::optional<merrors::Error> init_error;
  std::optional<merrors::Error> run_error;
  std::optional<merrors::Error> cleanup_error;
  // Return by itself after this long (with run_error, if any).
  std::optional<std::chrono::milliseconds> return_after;
  // Keep running after a stopping signal (only return_after ends Run).
  bool ignore_signals = false;
  // Time taken to stop after a stopping signal, still taking (and
  // recording) signals meanwhile.
  std::chrono::milliseconds stop_delay{0};

  Script& InitError(std::string m) {
    init_error = merrors::Error(std::move(m));
    return *this;
  }
  Script& RunError(std::string m) {
    run_error = merrors::Error(std::move(m));
    return *this;
  }
  Script& CleanupError(std::string m) {
    cleanup_error = merrors::Error(std::move(m));
    return *this;
  }
  Script& ReturnAfter(std::chrono::milliseconds d) {
    return_after = d;
    return *this;
  }
  Script& IgnoreSignals() {
    ignore_signals = true;
    return *this;
  }
  Script& StopDelay(std::chrono::milliseconds d) {
    stop_delay = d;
    return *this;
  }
};

class TestWorker : public Worker {
 public:
  TestWorker(std::string name, Script script, std::shared_ptr<CallLog> log = nullptr)
      : name_(std::move(name)), script_(std::move(script)), log_(log ? std::move(log) : std::make_shared<CallLog>()) {}

  merrors::Status Init() override {
    log_->Add(name_ + ".init");
    if (script_.init_error) return merrors::Fail(*script_.init_error);
    return {};
  }

  merrors::Status Cleanup() override {
    log_->Add(name_ + ".cleanup");
    if (script_.cleanup_error) return merrors::Fail(*script_.cleanup_error);
    return {};
  }

  merrors::Status Run(SignalReceiver signals) override {
    log_->Add(name_ + ".run");
    {
      std::lock_guard lock(mu_);
      ++runs_;
    }
    cv_.notify_all();
    const auto deadline = script_.return_after ? std::chrono::steady_clock::now() + *script_.return_after
                                               : std::chrono::steady_clock::time_point::max();
    for (;;) {
      std::optional<SignalPtr> signal;
      const auto status = signals.RecvUntil(signal, deadline);
      if (status != mchan::RecvStatus::kOk) break;  // time's up, or closed
      Record((*signal)->OsSignal());
      if ((*signal)->HupSignal() || script_.ignore_signals) continue;
      const auto stop_at = std::chrono::steady_clock::now() + script_.stop_delay;
      std::optional<SignalPtr> late;
      while (signals.RecvUntil(late, stop_at) == mchan::RecvStatus::kOk) {
        Record((*late)->OsSignal());
        late.reset();
      }
      break;
    }
    log_->Add(name_ + ".return");
    if (script_.run_error) return merrors::Fail(*script_.run_error);
    return {};
  }

  std::vector<int> Signals() const {
    std::lock_guard lock(mu_);
    return signals_;
  }
  int Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // True once at least n signals arrived within the time-out.
  bool WaitForSignals(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return signals_.size() >= n; });
  }
  bool WaitForRuns(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return runs_ >= n; });
  }
  const std::shared_ptr<CallLog>& log() const { return log_; }

 private:
  void Record(int signal) {
    {
      std::lock_guard lock(mu_);
      signals_.push_back(signal);
    }
    cv_.notify_all();
  }

  const std::string name_;
  const Script script_;
  const std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> signals_;  // guarded by mu_
  int runs_ = 0;              // guarded by mu_
};

}  // namespace spedra::herdly::testing
