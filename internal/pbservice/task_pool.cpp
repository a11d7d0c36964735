#include "internal/pbservice/task_pool.h"

#include <deque>

#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"

namespace spedra::pbservice {

// Invariant under lock: idle == waiting threads - queued tasks, so every
// queued task has a waiting thread bound to take it.
struct TaskPool::State {
  explicit State(std::chrono::milliseconds t) : idleTimeout(t) {}
  const std::chrono::milliseconds idleTimeout;
  mutable msync::Mutex lock;
  msync::CondVar ready;  // a task was queued
  std::deque<std::function<void()>> tasks SPEDRA_GUARDED_BY(lock);
  size_t idle SPEDRA_GUARDED_BY(lock) = 0;
  size_t threads SPEDRA_GUARDED_BY(lock) = 0;
};

TaskPool::TaskPool(std::chrono::milliseconds idleTimeout) : state_(std::make_shared<State>(idleTimeout)) {}

TaskPool::~TaskPool() = default;

merrors::Status TaskPool::Run(std::function<void()> task) {
  std::shared_ptr<State> s = state_;
  {
    msync::UniqueLock lock(&s->lock);
    if (s->idle > 0) {
      --s->idle;
      s->tasks.push_back(std::move(task));
      // Woken after the unlock, so the worker does not block on the lock.
      lock.Unlock();
      s->ready.Signal();
      return {};
    }
    ++s->threads;
  }
  auto started = msync::StartDetachedThread([s, first = std::move(task)]() mutable { Work(s, std::move(first)); });
  if (!started) {
    msync::MutexLock lock(&s->lock);
    --s->threads;
  }
  return started;
}

void TaskPool::Work(const std::shared_ptr<State>& s, std::function<void()> first) {
  std::function<void()> next = std::move(first);
  for (;;) {
    next();
    // Drop what the task holds before waiting.
    next = nullptr;
    msync::MutexLock lock(&s->lock);
    ++s->idle;
    const auto deadline = std::chrono::steady_clock::now() + s->idleTimeout;
    while (s->tasks.empty()) {
      if (!s->ready.WaitUntil(&s->lock, deadline) && s->tasks.empty()) {
        --s->idle;
        --s->threads;
        return;
      }
    }
    next = std::move(s->tasks.front());
    s->tasks.pop_front();
  }
}

size_t TaskPool::Threads() const {
  msync::MutexLock lock(&state_->lock);
  return state_->threads;
}

size_t TaskPool::Idle() const {
  msync::MutexLock lock(&state_->lock);
  return state_->idle;
}

}  // namespace spedra::pbservice
