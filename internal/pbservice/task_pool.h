// TaskPool: a cached elastic pool of threads for request tasks. Every task
// starts at once on an idle thread, or on a new one when none is idle, so
// a task never waits behind another (a Get that follows a Put still being
// written cannot starve). Threads that stay idle for the idle timeout exit.
//
// Thread safety: Run may be called from any thread. The pool's state is
// shared with its threads, so destroying the pool while tasks run is safe:
// they finish and their threads exit once idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/pbservice/limits.h"
#include "pkg/merrors/error.h"

namespace spedra::pbservice {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleTimeout = kRequestThreadIdle);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts `task` on an idle thread or a new one. Fails only when no idle
  // thread is there and no new one can be started (the system's thread
  // limit): `task` then never runs and is destroyed here.
  merrors::Status Run(std::function<void()> task);

  // Threads alive now, and those of them waiting for a task.
  size_t Threads() const;
  size_t Idle() const;

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& s, std::function<void()> first);
  std::shared_ptr<State> state_;
};

}  // namespace spedra::pbservice
