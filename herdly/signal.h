// Signals as the worker library passes them around.
//
// A Signal is one of three kinds: HUP (asks for no stop), graceful (stop
// after finishing the work in hand) or immediate (stop as fast as
// possible). Signals travel between threads as shared pointers to
// immutable objects over SignalQueue, a bounded closable channel; a worker
// gets only the receive side (SignalReceiver).
//
// Signal objects are immutable and may be shared by any number of threads.
// SignalReceiver is a cheap copyable handle; its methods may be called from
// any thread, though by convention one reader drains a queue at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/mchan/chan.h"

namespace spedra::herdly {

class Signal {
 public:
  virtual ~Signal() = default;
  virtual bool GracefulSignal() const = 0;
  virtual bool HupSignal() const = 0;
  // The operating-system signal this stands for (SIGINT ...).
  virtual int OsSignal() const = 0;
};

using SignalPtr = std::shared_ptr<const Signal>;
using SignalQueue = mchan::Chan<SignalPtr>;

// A new queue of `capacity` slots (0: hand-over).
std::shared_ptr<SignalQueue> NewSignalQueue(size_t capacity);

// The receive side of a SignalQueue.
class SignalReceiver {
 public:
  explicit SignalReceiver(std::shared_ptr<SignalQueue> queue) : queue_(std::move(queue)) {}

  // Blocks for the next signal; nullopt once the queue is closed and empty.
  std::optional<SignalPtr> Recv() const { return queue_->Recv(); }
  std::optional<SignalPtr> TryRecv() const { return queue_->TryRecv(); }
  mchan::RecvStatus RecvUntil(std::optional<SignalPtr>& out, std::chrono::steady_clock::time_point deadline) const {
    return queue_->RecvUntil(out, deadline);
  }
  template <typename Rep, typename Period>
  mchan::RecvStatus RecvFor(std::optional<SignalPtr>& out, std::chrono::duration<Rep, Period> timeout) const {
    return queue_->RecvFor(out, timeout);
  }

 private:
  std::shared_ptr<SignalQueue> queue_;
};

// SIGINT and SIGTERM are graceful, SIGHUP is HUP, every other signal
// (SIGUSR1 in particular) is immediate.
class DefaultSignal : public Signal {
 public:
  explicit DefaultSignal(int signal) : signal_(signal) {}
  bool GracefulSignal() const override;
  bool HupSignal() const override;
  int OsSignal() const override { return signal_; }

 private:
  int signal_;
};

SignalPtr NewDefaultSignal(int signal);

// Where directors and components take the signals they make.
class SignalGenerator {
 public:
  virtual ~SignalGenerator() = default;
  virtual SignalPtr SignalGraceful() const = 0;
  virtual SignalPtr SignalImmediate() const = 0;
  virtual SignalPtr SignalRestart() const = 0;
};

// Graceful: SIGINT; immediate: SIGUSR1; restart: SIGHUP.
class DefaultSignalGenerator : public SignalGenerator {
 public:
  SignalPtr SignalGraceful() const override;
  SignalPtr SignalImmediate() const override;
  SignalPtr SignalRestart() const override;
};

// The conventional text of an operating-system signal ("interrupt",
// "terminated", "killed", "hangup", "user defined signal 1"); unknown
// numbers read "signal N".
std::string SignalName(int signal);

}  // namespace spedra::herdly
