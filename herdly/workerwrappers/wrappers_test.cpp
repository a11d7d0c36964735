/*
 * Checks the random duration and the four wrappers with real threads and short delays. Most tests
 * run a wrapper around a scripted worker on a thread of its own, send it signals through a
 * one-slot queue and compare the result as text. The scripted worker records its runs and signals,
 * and tests wait on those records where the next step depends on them. Such a test has to bring
 * its wrapper to an end, because the future of the run blocks in its destructor until Run returns.
 */
#include "herdly/workerwrappers/wrappers.h"

#include <signal.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "herdly/director.h"
#include "herdly/test_worker.h"
#include "herdly/workerwrappers/jitter.h"
#include "pkg/msync/thread.h"

namespace spedra::herdly::workerwrappers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Script;
using testing::TestWorker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ErrorText(const merrors::Status& s) { return s ? "success" : s.error().Message(); }

// Runs `worker` in a thread over a queue of its own.
struct Running {
  std::shared_ptr<SignalQueue> queue = NewSignalQueue(1);
  std::future<merrors::Status> result;

  explicit Running(const std::shared_ptr<Worker>& worker) {
    result = std::async(std::launch::async, [worker, q = queue] { return worker->Run(SignalReceiver(q)); });
  }
  // Success means only that the signal found room in the queue, not that Run has read it. A failed
  // assertion leaves just this function.
  void Send(int signal) { ASSERT_TRUE(queue->SendFor(NewDefaultSignal(signal), 30s)); }
  // The result, or "still running" when Run has not returned in time.
  std::string Wait(std::chrono::milliseconds timeout = 30s) {
    // A timed-out wait leaves the future valid for another call; get() empties it, so Wait must
    // not be called again after a real result.
    if (result.wait_for(timeout) != std::future_status::ready) return "still running";
    return ErrorText(result.get());
  }
};

// Never reads its queue; returns once released.
class DeafWorker : public Worker {
 public:
  merrors::Status Init() override { return {}; }
  merrors::Status Cleanup() override { return {}; }
  merrors::Status Run(SignalReceiver) override {
    started_.Set();
    release_.Wait();
    return {};
  }
  void Release() { release_.Set(); }
  bool WaitStarted() { return started_.WaitFor(30s); }

 private:
  mchan::Event started_;
  mchan::Event release_;
};

// The draws are random, so the bounds are checked over many: 60 s gives 54 to 66 s, and -10 s
// gives -11 to -9 s.
TEST(JitterTest, Bounds) {
  for (int i = 0; i < 2000; ++i) {
    const mtime::Duration j = internal::Jitter(60 * mtime::Second);
    ASSERT_GE(j, 54 * mtime::Second);
    ASSERT_LE(j, 66 * mtime::Second);
    const mtime::Duration n = internal::Jitter(-10 * mtime::Second);
    ASSERT_GE(n, -11 * mtime::Second);
    ASSERT_LE(n, -9 * mtime::Second);
  }
  // Zero is treated as 1 ns, and for both inputs 1 - 0.1 = 0.9 is raised to the 1 ns minimum
  // before truncation could make it 0.
  EXPECT_EQ(internal::Jitter(mtime::Duration(0)), mtime::Nanosecond);
  EXPECT_EQ(internal::Jitter(mtime::Nanosecond), mtime::Nanosecond);
  EXPECT_GT(internal::Jitter(mtime::MaxDuration), mtime::Duration(0));  // no overflow
}

TEST(JitterTest, ReachesBothSidesOfTheDuration) {
  bool below = false, above = false;
  for (int i = 0; i < 2000 && !(below && above); ++i) {
    const mtime::Duration j = internal::Jitter(mtime::Second);
    // The range is 900 to 1100 ms, so each side catches about a quarter of the draws; 2000 misses
    // in a row are practically impossible.
    below |= j < 950 * mtime::Millisecond;
    above |= j > 1050 * mtime::Millisecond;
  }
  EXPECT_TRUE(below && above);
}

TEST(TimeoutWorkerTest, TimesOutWhenTheWorkerIgnoresTheStop) {
  // The wrapped worker outlives the 100 ms time-out by far, even when this
  // thread is slow to send the stop.
  auto inner = std::make_shared<TestWorker>("inner", Script().IgnoreSignals().ReturnAfter(1500ms));
  {
    // The two time-outs differ so that the duration in the message shows which one was used:
    // SIGTERM counts as graceful and gets the 100 ms.
    Running run(NewTimeoutWorker(100 * mtime::Millisecond, 10 * mtime::Second, inner));
    run.Send(SIGTERM);
    EXPECT_EQ(run.Wait(), "Failed to finish shutting down in time 100ms");
  }
  // The wrapper and its queue are gone while the wrapped Run goes on; it
  // must still finish cleanly (the sanitizers watch for freed state).
  ASSERT_TRUE(inner->WaitForSignals(1));
  const auto deadline = Clock::now() + 30s;
  while (inner->log()->Lines().back() != "inner.return" && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(inner->log()->Lines().back(), "inner.return");
  EXPECT_THAT(inner->Signals(), ElementsAre(SIGTERM));
}

TEST(TimeoutWorkerTest, WorkerStoppingInTimeGivesItsOwnResult) {
  struct Case {
    Script script;
    std::string want;
  };
  for (const Case& c : {Case{Script().StopDelay(50ms), "success"},
                        Case{Script().StopDelay(50ms).RunError("stopped badly"), "stopped badly"}}) {
    auto inner = std::make_shared<TestWorker>("inner", c.script);
    Running run(NewTimeoutWorker(2 * mtime::Second, 2 * mtime::Second, inner));
    run.Send(SIGINT);
    EXPECT_EQ(run.Wait(), c.want);
  }
}

TEST(TimeoutWorkerTest, ReturnsAWorkerEndingByItself) {
  auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(10ms).RunError("boom"));
  // No stop is sent, so no deadline is ever set: the time-outs limit only a stop, and Run wakes
  // because the wrapped run stored its result.
  Running run(NewTimeoutWorker(mtime::Second, mtime::Second, inner));
  EXPECT_EQ(run.Wait(), "boom");
}

TEST(TimeoutWorkerTest, ImmediateSignalShortensTheWait) {
  auto inner = std::make_shared<TestWorker>("inner", Script().IgnoreSignals().ReturnAfter(2s));
  Running run(NewTimeoutWorker(10 * mtime::Second, 50 * mtime::Millisecond, inner));
  run.Send(SIGHUP);
  run.Send(SIGINT);
  // The inner slot must be empty before SIGUSR1 follows. If SIGINT were still being handed on by a
  // helper thread, SIGUSR1 could overtake it and the order checked below would vary.
  ASSERT_TRUE(inner->WaitForSignals(2));
  run.Send(SIGUSR1);
  EXPECT_EQ(run.Wait(), "Failed to finish shutting down in time 50ms");
  ASSERT_TRUE(inner->WaitForSignals(3));
  EXPECT_THAT(inner->Signals(), ElementsAre(SIGHUP, SIGINT, SIGUSR1));
}

TEST(TimeoutWorkerTest, TimesOutWhenTheWorkerNeverReadsItsQueue) {
  // HUPs fill the wrapped worker's slot for good; the stops that follow
  // cannot be handed on, but their time-outs still run, the earliest first.
  auto deaf = std::make_shared<DeafWorker>();
  Running run(NewTimeoutWorker(10 * mtime::Second, 50 * mtime::Millisecond, deaf));
  run.Send(SIGHUP);
  run.Send(SIGHUP);
  run.Send(SIGHUP);
  run.Send(SIGTERM);
  run.Send(SIGUSR1);
  EXPECT_EQ(run.Wait(), "Failed to finish shutting down in time 50ms");
  // Lets the detached run end; it then closes the inner queue, which frees the helper threads
  // still waiting to hand on the two stops.
  deaf->Release();
}

TEST(TimeoutWorkerTest, TimesOutWhenNoThreadCanHandTheStopOn) {
  // The forwarder (start 0) and the wrapped Run (start 1) start; the
  // thread that would hand the stop on past the unread HUP does not, yet
  // the stop's time-out still bounds the wait.
  msync::ScopedThreadStarter fail_hand_on(msync::FailingThreadStarter([](int64_t n) { return n >= 2; }));
  auto deaf = std::make_shared<DeafWorker>();
  Running run(NewTimeoutWorker(50 * mtime::Millisecond, 10 * mtime::Second, deaf));
  // Both starts are spent before any signal: otherwise the forwarder may
  // hand a stop on before the wrapped Run's thread starts, and that start
  // would be the one refused.
  ASSERT_TRUE(deaf->WaitStarted());
  run.Send(SIGHUP);
  // The HUP holds the only slot, so this stop needs a helper thread (start 2), which is refused.
  // The forwarder then blocks in the send itself, but only after setting the deadline, and Run's
  // return breaks the send off.
  run.Send(SIGTERM);
  EXPECT_EQ(run.Wait(), "Failed to finish shutting down in time 50ms");
  deaf->Release();
}

TEST(WrapperTest, RunFailsWhenItsThreadsCannotStart) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Worker>(std::shared_ptr<Worker>)> wrap;
    int64_t failing_start;
  };
  const Case cases[] = {
      {"timeout forwarder", [](auto w) { return NewTimeoutWorker(mtime::Second, mtime::Second, w); }, 0},
      {"timeout run", [](auto w) { return NewTimeoutWorker(mtime::Second, mtime::Second, w); }, 1},
      {"ignore hup", [](auto w) { return NewIgnoreHUPWorker(w); }, 0},
      {"repeatable", [](auto w) { return NewRepeatableWorker(mtime::Second, w); }, 0},
      {"fuzzy", [](auto w) { return NewFuzzyRepeater(mtime::Duration(0), mtime::Second, w); }, 0},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<TestWorker>("inner", Script());
    const int64_t failing = c.failing_start;
    // Starts count from 0 in the order Run makes them. Each wrapper starts its forwarder first;
    // only TimeoutWorker then starts a thread for the wrapped Run, hence its case with 1.
    msync::ScopedThreadStarter fail(msync::FailingThreadStarter([failing](int64_t n) { return n == failing; }));
    auto wrapper = c.wrap(inner);
    EXPECT_EQ(ErrorText(wrapper->Run(SignalReceiver(NewSignalQueue(1)))),
              "start thread: resource temporarily unavailable")
        << c.name;
    EXPECT_EQ(inner->Runs(), 0) << c.name;
  }
}

TEST(IgnoreHUPWorkerTest, PassesOnlyTheFirstStop) {
  auto inner = std::make_shared<TestWorker>("inner", Script().StopDelay(50ms));
  Running run(NewIgnoreHUPWorker(inner));
  run.Send(SIGHUP);
  run.Send(SIGHUP);
  run.Send(SIGTERM);
  // The forwarder ended with SIGTERM, so SIGINT stays unread in the outer queue; the send succeeds
  // because SIGTERM has left that slot free.
  run.Send(SIGINT);
  EXPECT_EQ(run.Wait(), "success");
  EXPECT_THAT(inner->Signals(), ElementsAre(SIGTERM));
}

TEST(IgnoreHUPWorkerTest, UnderADirector) {
  auto shutdown = NewSignalQueue(0);
  auto director = NewDirector(std::make_shared<DefaultSignalGenerator>(), SignalReceiver(shutdown));
  auto plain = std::make_shared<TestWorker>("plain", Script());
  auto shielded = std::make_shared<TestWorker>("shielded", Script());
  // The plain worker is the control: it shows that HUPs do go out, so their absence at the
  // shielded one is the wrapper's doing.
  director->AddWorker("plain", plain);
  director->AddWorker("shielded", NewIgnoreHUPWorker(shielded));
  auto result = std::async(std::launch::async, [&] { return director->Execute(); });
  auto send = [&](int s) { ASSERT_TRUE(shutdown->SendFor(NewDefaultSignal(s), 5s)); };
  send(SIGHUP);
  ASSERT_TRUE(plain->WaitForSignals(1));
  send(SIGHUP);
  ASSERT_TRUE(plain->WaitForSignals(2));
  send(SIGTERM);
  EXPECT_THAT(result.get(), IsEmpty());
  EXPECT_THAT(plain->Signals(), ElementsAre(SIGHUP, SIGHUP, SIGTERM));
  EXPECT_THAT(shielded->Signals(), ElementsAre(SIGTERM));
}

TEST(IgnoreHUPWorkerTest, ASecondRunOnTheSameQueueGetsTheStop) {
  // The first run's forwarder must be gone before the second run starts.
  auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms));
  auto wrapper = NewIgnoreHUPWorker(inner);
  auto queue = NewSignalQueue(1);
  ASSERT_TRUE(wrapper->Run(SignalReceiver(queue)));
  // A forwarder left over from the first run would take this signal off the shared queue and put
  // it into one nobody reads, and the second run would wait forever.
  ASSERT_TRUE(queue->Send(NewDefaultSignal(SIGTERM)));
  auto again = std::make_shared<TestWorker>("again", Script());
  auto second = NewIgnoreHUPWorker(again);
  ASSERT_TRUE(second->Run(SignalReceiver(queue)));
  EXPECT_THAT(again->Signals(), ElementsAre(SIGTERM));
}

TEST(WrapperTest, InitAndCleanupReachTheWrappedWorker) {
  auto inner = std::make_shared<TestWorker>("inner", Script().InitError("no init").CleanupError("no cleanup"));
  std::vector<std::shared_ptr<Worker>> wrappers = {NewTimeoutWorker(mtime::Second, mtime::Second, inner),
                                                   NewIgnoreHUPWorker(inner), NewRepeatableWorker(mtime::Second, inner),
                                                   NewFuzzyRepeater(mtime::Second, mtime::Second, inner)};
  for (const auto& w : wrappers) {
    EXPECT_EQ(ErrorText(w->Init()), "no init");
    EXPECT_EQ(ErrorText(w->Cleanup()), "no cleanup");
  }
  // The wrappers share one inner worker, and each passes on one Init and one Cleanup: 4 * 2 = 8
  // lines, so no call was dropped or doubled.
  EXPECT_EQ(inner->log()->Lines().size(), 8u);
}

TEST(RepeatableWorkerTest, KeepsRepeatingAFailingWorkerAndSucceeds) {
  auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms).RunError("failed"));
  Running run(NewRepeatableWorker(20 * mtime::Millisecond, inner));
  // The first run comes at once, the others at 20, 40 and 60 ms at the earliest; a fourth run
  // shows that failures do not end the repetition.
  ASSERT_TRUE(inner->WaitForRuns(4));
  run.Send(SIGINT);
  EXPECT_EQ(run.Wait(), "success");
}

TEST(RepeatableWorkerTest, PassesSignalsToTheRunningWorker) {
  auto inner = std::make_shared<TestWorker>("inner", Script());
  Running run(NewRepeatableWorker(10 * mtime::Millisecond, inner));
  ASSERT_TRUE(inner->WaitForRuns(1));
  run.Send(SIGHUP);
  ASSERT_TRUE(inner->WaitForSignals(1));
  run.Send(SIGTERM);
  EXPECT_EQ(run.Wait(), "success");
  EXPECT_THAT(inner->Signals(), ElementsAre(SIGHUP, SIGTERM));
  // A 10 ms tick may fall due during this run, yet no second run starts: the forwarder sets the
  // finished mark before it hands SIGTERM on, so the mark is there when the worker returns.
  EXPECT_EQ(inner->Runs(), 1);
}

struct RepeaterCase {
  const char* name;
  std::function<std::shared_ptr<Worker>(std::shared_ptr<Worker>)> make;
};
// Both make their first run practically at once, as a jittered 0 is 1 ns. The next is due 60
// minutes after the start for the ticks, and 54 to 66 minutes after the run for the jitter.
const RepeaterCase kSlowRepeaters[] = {
    {"repeatable", [](auto w) { return NewRepeatableWorker(mtime::Hour, w); }},
    {"fuzzy", [](auto w) { return NewFuzzyRepeater(mtime::Duration(0), mtime::Hour, w); }},
};

TEST(RepeatersTest, StopBetweenRunsBehindPendingHupsEndsAtOnce) {
  // Between runs nobody reads the queue, and a worker that returns at once
  // never reads it: HUPs pile up in its slot. The stop that follows must
  // still be seen, and must not wait for the next run (an hour away).
  for (const RepeaterCase& c : kSlowRepeaters) {
    auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms));
    Running run(c.make(inner));
    ASSERT_TRUE(inner->WaitForRuns(1)) << c.name;
    run.Send(SIGHUP);
    run.Send(SIGHUP);
    run.Send(SIGHUP);
    run.Send(SIGTERM);
    EXPECT_EQ(run.Wait(5s), "success") << c.name;
    EXPECT_EQ(inner->Runs(), 1) << c.name;
  }
}

TEST(RepeatersTest, UnderADirectorWithHups) {
  for (const RepeaterCase& c : kSlowRepeaters) {
    auto shutdown = NewSignalQueue(0);
    auto director = NewDirector(std::make_shared<DefaultSignalGenerator>(), SignalReceiver(shutdown));
    auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms));
    director->AddWorker(c.name, c.make(inner));
    auto result = std::async(std::launch::async, [&] { return director->Execute(); });
    // Nothing waits for the first run here, so the signals may come before, during or after it;
    // hence the number of runs is not checked.
    for (int s : {SIGHUP, SIGHUP, SIGHUP, SIGINT}) {
      ASSERT_TRUE(shutdown->SendFor(NewDefaultSignal(s), 5s)) << c.name;
    }
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_THAT(result.get(), IsEmpty()) << c.name;
  }
}

TEST(FuzzyRepeaterTest, StopBeforeTheFirstRunNeverRunsTheWorker) {
  auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms));
  // The first run is at least 54 s away, beyond the 30 s that Wait allows, so a stop that went
  // unseen would show as "still running".
  Running run(NewFuzzyRepeater(60 * mtime::Second, 60 * mtime::Second, inner));
  std::this_thread::sleep_for(10ms);
  run.Send(SIGINT);
  EXPECT_EQ(run.Wait(), "success");
  EXPECT_EQ(inner->Runs(), 0);
}

TEST(FuzzyRepeaterTest, RepeatsUntilStopped) {
  auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms));
  Running run(NewFuzzyRepeater(mtime::Millisecond, 5 * mtime::Millisecond, inner));
  ASSERT_TRUE(inner->WaitForRuns(3));
  run.Send(SIGTERM);
  EXPECT_EQ(run.Wait(), "success");
}

TEST(FuzzyRepeaterTest, ZeroPeriodRunsBackToBack) {
  auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms));
  Running run(NewFuzzyRepeater(mtime::Duration(0), mtime::Duration(0), inner));
  // A zero delay becomes 1 ns, so runs follow each other without a real pause. The finished mark
  // is still checked before each run, which is how the stop gets through.
  ASSERT_TRUE(inner->WaitForRuns(50));
  run.Send(SIGTERM);
  EXPECT_EQ(run.Wait(), "success");
}

TEST(FuzzyRepeaterTest, FirstFailureEndsIt) {
  auto inner = std::make_shared<TestWorker>("inner", Script().ReturnAfter(0ms).RunError("run failed"));
  Running run(NewFuzzyRepeater(mtime::Millisecond, mtime::Millisecond, inner));
  // No signal is sent: unlike RepeatableWorker, this wrapper returns the first error instead of
  // drawing another delay.
  EXPECT_EQ(run.Wait(), "run failed");
  EXPECT_EQ(inner->Runs(), 1);
}

TEST(FuzzyRepeaterTest, SignalReachesTheRunningWorker) {
  auto inner = std::make_shared<TestWorker>("inner", Script());
  Running run(NewFuzzyRepeater(mtime::Millisecond, mtime::Hour, inner));
  ASSERT_TRUE(inner->WaitForRuns(1));
  run.Send(SIGHUP);
  ASSERT_TRUE(inner->WaitForSignals(1));
  run.Send(SIGUSR1);
  // After the worker returns, the wait of about an hour ends at once, because the finished mark
  // was set before SIGUSR1 was handed on.
  EXPECT_EQ(run.Wait(), "success");
  EXPECT_THAT(inner->Signals(), ElementsAre(SIGHUP, SIGUSR1));
}

}  // namespace
}  // namespace spedra::herdly::workerwrappers
