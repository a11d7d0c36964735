#include "internal/pbservice/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace spedra::pbservice {

// Invariant under lock: idle == waiting threads - queued tasks, so every
// queued task has a waiting thread bound to take it.
struct TaskPool::State {
  explicit State(std::chrono::milliseconds t) : idleTimeout(t) {}
  const std::chrono::milliseconds idleTimeout;
  mutable std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
  size_t threads = 0;
};

TaskPool::TaskPool(std::chrono::milliseconds idleTimeout) : state_(std::make_shared<State>(idleTimeout)) {}

TaskPool::~TaskPool() = default;

void TaskPool::Run(std::function<void()> task) {
  std::shared_ptr<State> s = state_;
  {
    std::unique_lock lock(s->lock);
    if (s->idle > 0) {
      --s->idle;
      s->tasks.push_back(std::move(task));
      // Woken after the unlock, so the worker does not block on the lock.
      lock.unlock();
      s->ready.notify_one();
      return;
    }
    ++s->threads;
  }
  try {
    std::thread([s, first = std::move(task)]() mutable {
      std::function<void()> next = std::move(first);
      std::unique_lock lock(s->lock);
      for (;;) {
        lock.unlock();
        next();
        // Drop what the task holds before waiting.
        next = nullptr;
        lock.lock();
        ++s->idle;
        if (!s->ready.wait_for(lock, s->idleTimeout, [&] { return !s->tasks.empty(); })) {
          --s->idle;
          --s->threads;
          return;
        }
        next = std::move(s->tasks.front());
        s->tasks.pop_front();
      }
    }).detach();
  } catch (...) {
    std::lock_guard lock(s->lock);
    --s->threads;
    throw;
  }
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(state_->lock);
  return state_->threads;
}

size_t TaskPool::Idle() const {
  std::lock_guard lock(state_->lock);
  return state_->idle;
}

}  // namespace spedra::pbservice
