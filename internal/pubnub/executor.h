// HandlerExecutor: a fixed set of threads that run queued tasks (message
// handlers), so that a flood of messages costs a bounded queue and a fixed
// number of threads, never a thread per message.
//
//   auto exec = HandlerExecutor::Start(kHandlerThreads, kHandlerQueueSize);
//   if (exec->Submit(task) == HandlerExecutor::Submitted::kFull) ... count the drop
//   size_t dropped = exec->Stop();   // queued tasks are dropped, nothing waited for
//
// The threads are detached and share the executor's state: a task that is
// still running when its worker stops (a handler waiting for the network)
// ends on its own, as every background task of the notification workers
// does; BackgroundTasks() counts them for tests.
//
// Thread safety: Submit and Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"

namespace spedra::pubnub {

class HandlerExecutor {
 public:
  enum class Submitted { kQueued, kFull, kStopped };

  // Starts up to `threads` threads; fails only when none can start.
  static merrors::Result<std::shared_ptr<HandlerExecutor>> Start(size_t threads, size_t queue_size);

  Submitted Submit(std::function<void()> task);
  // No task starts from now on; returns how many queued ones were dropped.
  size_t Stop();

  struct State;
  explicit HandlerExecutor(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Runs `fn` on a detached thread counted by BackgroundTasks(); false when
// no thread could start (fn did not run).
bool StartBackground(std::function<void()> fn);

// Detached threads of the notification workers that have not ended yet
// (handler threads, grant requests, client destructions).
int64_t BackgroundTasks();
// Waits until none is left (tests, before they tear their fakes down).
bool WaitForBackgroundTasks(std::chrono::milliseconds timeout);

}  // namespace spedra::pubnub
