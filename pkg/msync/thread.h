// StartThread: the one way the agent starts a thread.
//
// std::thread throws when the system has no thread to give (a low
// RLIMIT_NPROC, a pids-limited service, exhausted memory); an exception
// escaping an accept loop or a request handler ends the whole process.
// StartThread returns that failure as an error value instead, so that the
// caller fails the one connection or request that needed the thread.
//
// Tests replace the starter process-wide with ScopedThreadStarter to make
// starts fail on purpose.
//
// Thread safety: StartThread may be called from any thread.
// ScopedThreadStarter is for tests, set while no other thread starts one.
#pragma once

#include <functional>
#include <thread>

#include "pkg/merrors/error.h"

namespace spedra::msync {

// Runs `fn` on a new thread. On failure `fn` never runs (and is destroyed
// with whatever it captured); the error reads "start thread: <errno text>".
merrors::Result<std::thread> StartThread(std::function<void()> fn);
// The same for a thread nobody joins.
merrors::Status StartDetachedThread(std::function<void()> fn);

// What StartThread calls to make a thread.
using ThreadStarter = std::function<merrors::Result<std::thread>(std::function<void()>& fn)>;
// The standard starter: std::thread, its failure turned into an error.
merrors::Result<std::thread> StandardThreadStarter(std::function<void()>& fn);

// For tests: while it lives, every StartThread goes through `starter`.
class ScopedThreadStarter {
 public:
  explicit ScopedThreadStarter(ThreadStarter starter);
  ~ScopedThreadStarter();
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;

 private:
  ThreadStarter previous_;
};

// A starter for tests that fails every start for which `fail(n)` is true,
// n counting the starts from 0, with the error of EAGAIN.
ThreadStarter FailingThreadStarter(std::function<bool(int64_t n)> fail);

}  // namespace spedra::msync
