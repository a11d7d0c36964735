/*
 * Checks that a thread start that fails comes back as an error value, both with a replaced starter
 * and under a real system limit, and that CondVar waits report timeouts and wake-ups correctly.
 * The system-limit test works in a child process and passes its verdict back as an exit code.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/msync/mutex.h"
#include "pkg/msync/thread.h"

namespace spedra::msync {
namespace {

TEST(StartThreadTest, RunsTheFunctionOrReportsWhyNot) {
  std::atomic<int> ran{0};
  auto t = StartThread([&] { ran++; });
  ASSERT_TRUE(t) << t.error().Message();
  t->join();
  EXPECT_EQ(ran.load(), 1);

  {
    // Starts count from 0, so n == 1 refuses the second one, here the detached start.
    ScopedThreadStarter failing(FailingThreadStarter([](int64_t n) { return n == 1; }));
    auto first = StartThread([&] { ran++; });
    ASSERT_TRUE(first);
    first->join();
    auto second = StartDetachedThread([&] { ran++; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "start thread: resource temporarily unavailable");
  }
  EXPECT_EQ(ran.load(), 2);  // the refused function never ran

  auto after = StartThread([&] { ran++; });  // the standard starter is back
  ASSERT_TRUE(after);
  after->join();
  EXPECT_EQ(ran.load(), 3);
}

// A process that may not start another thread gets an error, not an abort.
TEST(StartThreadTest, ThreadLimitOfTheSystemIsAnError) {
  // The changed user and limit would stay with the process, so only a child takes them on. Exit
  // codes: 3 and 4 mean setup failed, 5 that a thread started, 6 a wrong errno.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root ignores RLIMIT_NPROC: run as an account with no other processes.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // The child's own thread already uses up the limit of 1.
    rlimit lim{1, 1};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(4);
    auto t = StartThread([] {});
    if (t) {
      t->join();
      _exit(5);
    }
    _exit(t.error().ErrnoValue() == EAGAIN ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CondVarTest, WaitUntilReportsTheDeadline) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  {
    MutexLock lock(&mu);
    EXPECT_FALSE(cv.WaitUntil(&mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                              [&] { return ready; }));
  }
  auto t = StartThread([&] {
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  });
  ASSERT_TRUE(t);
  {
    UniqueLock lock(&mu);
    EXPECT_TRUE(cv.WaitFor(&mu, std::chrono::seconds(30), [&] { return ready; }));
    // After this the destructor must not unlock a second time.
    lock.Unlock();
    EXPECT_FALSE(lock.Held());
  }
  t->join();
}

}  // namespace
}  // namespace spedra::msync
