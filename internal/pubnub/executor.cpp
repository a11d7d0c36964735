/*
 * Runs tasks on detached threads and counts those threads in one process-wide counter. The handler
 * threads pull from a bounded queue and hold its state by shared pointer, so they can finish after
 * the executor itself is gone; they end once the queue is closed and empty.
 */
#include "internal/pubnub/executor.h"

#include <atomic>
#include <thread>

#include "pkg/msync/thread.h"

namespace spedra::pubnub {
namespace {

std::atomic<int64_t> background{0};

}  // namespace

struct HandlerExecutor::State {
  explicit State(size_t queue_size) : queue(queue_size) {}
  mchan::Chan<std::function<void()>> queue;
  std::atomic<bool> stopped{false};
};

bool StartBackground(std::function<void()> fn) {
  // Counted before the start, so a waiter cannot see zero while the thread is on its way; a failed
  // start takes it back.
  background.fetch_add(1);
  auto started = msync::StartDetachedThread([fn = std::move(fn)] {
    fn();
    background.fetch_sub(1);
  });
  if (!started) {
    background.fetch_sub(1);
    return false;
  }
  return true;
}

int64_t BackgroundTasks() { return background.load(); }

bool WaitForBackgroundTasks(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (background.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

merrors::Result<std::shared_ptr<HandlerExecutor>> HandlerExecutor::Start(size_t threads, size_t queue_size) {
  auto state = std::make_shared<State>(queue_size);
  size_t started = 0;
  for (size_t i = 0; i < threads; ++i) {
    const bool ok = StartBackground([state] {
      for (;;) {
        std::optional<std::function<void()>> task = state->queue.Recv();
        if (!task) return;  // closed and drained
        if (state->stopped.load()) continue;
        (*task)();
      }
    });
    started += ok ? 1 : 0;
  }
  if (started == 0) return merrors::Failf("no handler thread could start");
  return std::make_shared<HandlerExecutor>(std::move(state));
}

HandlerExecutor::Submitted HandlerExecutor::Submit(std::function<void()> task) {
  if (state_->stopped.load()) return Submitted::kStopped;
  if (state_->queue.TrySend(std::move(task))) return Submitted::kQueued;
  // TrySend fails for a full queue and a closed one alike, so the cause is looked up here.
  return state_->stopped.load() || state_->queue.Closed() ? Submitted::kStopped : Submitted::kFull;
}

size_t HandlerExecutor::Stop() {
  // Set before the draining, so a worker that takes a task from the queue during the drain
  // discards it.
  state_->stopped.store(true);
  size_t dropped = 0;
  while (state_->queue.TryRecv()) ++dropped;
  state_->queue.Close();
  return dropped;
}

}  // namespace spedra::pubnub
