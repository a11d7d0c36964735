#include "herdly/director.h"

#include <signal.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "herdly/test_worker.h"
#include "pkg/msync/thread.h"

namespace spedra::herdly {
namespace {

using testing::CallLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Script;
using testing::TestWorker;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

std::vector<std::string> Messages(const std::vector<merrors::Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Message());
  return out;
}

struct Fixture {
  std::shared_ptr<SignalQueue> shutdown = NewSignalQueue(0);
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::unique_ptr<Director> director =
      NewDirector(std::make_shared<DefaultSignalGenerator>(), SignalReceiver(shutdown));

  std::shared_ptr<TestWorker> Add(const std::string& name, Script script = {}) {
    auto w = std::make_shared<TestWorker>(name, std::move(script), log);
    director->AddWorker(name, w);
    return w;
  }
  std::future<std::vector<merrors::Error>> Start() {
    return std::async(std::launch::async, [this] { return director->Execute(); });
  }
  void Send(int signal) { ASSERT_TRUE(shutdown->SendFor(NewDefaultSignal(signal), 30s)); }
};

TEST(DefaultSignalTest, Kinds) {
  struct Case {
    int signal;
    bool graceful;
    bool hup;
  };
  for (const Case& c : {Case{SIGINT, true, false}, Case{SIGTERM, true, false}, Case{SIGHUP, false, true},
                        Case{SIGUSR1, false, false}, Case{SIGKILL, false, false}}) {
    DefaultSignal s(c.signal);
    EXPECT_EQ(s.GracefulSignal(), c.graceful) << c.signal;
    EXPECT_EQ(s.HupSignal(), c.hup) << c.signal;
    EXPECT_EQ(s.OsSignal(), c.signal);
  }
  DefaultSignalGenerator gen;
  EXPECT_EQ(gen.SignalGraceful()->OsSignal(), SIGINT);
  EXPECT_EQ(gen.SignalImmediate()->OsSignal(), SIGUSR1);
  EXPECT_EQ(gen.SignalRestart()->OsSignal(), SIGHUP);
}

TEST(DefaultSignalTest, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalName(40), "signal 40");
}

TEST(DirectorTest, InitFailureOfSecondStopsEverything) {
  Fixture f;
  f.Add("a");
  f.Add("b", Script().InitError("b broke"));
  f.Add("c");
  EXPECT_THAT(Messages(f.director->Execute()), ElementsAre("b broke"));
  EXPECT_THAT(f.log->Lines(), ElementsAre("a.init", "b.init"));
}

TEST(DirectorTest, NoWorkers) {
  Fixture f;
  EXPECT_THAT(f.director->Execute(), IsEmpty());
}

TEST(DirectorTest, WorkerStoppingByItselfStopsTheOthers) {
  Fixture f;
  auto first = f.Add("first", Script().ReturnAfter(30ms));
  auto second = f.Add("second");
  auto errors = f.Start().get();
  EXPECT_THAT(Messages(errors), ElementsAre("first process stopped unexpectedly"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(merrors::Is(errors[0], ErrStoppedUnexpectedly));
  EXPECT_THAT(second->Signals(), ElementsAre(SIGUSR1));
  EXPECT_THAT(first->Signals(), IsEmpty());  // it had returned before the relay
  auto lines = f.log->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()), ElementsAre("second.cleanup", "first.cleanup"));
}

TEST(DirectorTest, RunErrorsAndCleanupErrorsInOrder) {
  Fixture f;
  f.Add("a", Script().RunError("a failed").CleanupError("a dirty").ReturnAfter(10ms));
  f.Add("b", Script().RunError("b failed at stop").CleanupError("b dirty"));
  EXPECT_THAT(Messages(f.Start().get()), ElementsAre("a failed", "b failed at stop", "b dirty", "a dirty"));
}

TEST(DirectorTest, OnlyTheFirstStoppingSignalIsRelayed) {
  Fixture f;
  // The stop takes long enough that the SIGTERM below is surely sent
  // while the director still reads `shutdown`.
  auto a = f.Add("a", Script().StopDelay(1s));
  auto b = f.Add("b", Script().StopDelay(1s));
  auto result = f.Start();
  f.Send(SIGINT);
  ASSERT_TRUE(a->WaitForSignals(1));
  // Taken while the workers are stopping, and ignored.
  f.Send(SIGTERM);
  EXPECT_THAT(result.get(), IsEmpty());
  EXPECT_THAT(a->Signals(), ElementsAre(SIGINT));
  EXPECT_THAT(b->Signals(), ElementsAre(SIGINT));
}

TEST(DirectorTest, HupsAreRelayedEveryTime) {
  Fixture f;
  // Workers that keep taking signals a while after the SIGTERM, so the
  // relays that waited for room arrive too (their threads may start late
  // on a busy machine).
  auto a = f.Add("a", Script().StopDelay(1s));
  auto b = f.Add("b", Script().StopDelay(1s));
  auto result = f.Start();
  f.Send(SIGHUP);
  f.Send(SIGHUP);
  f.Send(SIGTERM);
  EXPECT_THAT(result.get(), IsEmpty());
  // Relays that waited for room in the same slot may arrive in any order.
  EXPECT_THAT(a->Signals(), UnorderedElementsAre(SIGHUP, SIGHUP, SIGTERM));
  EXPECT_THAT(b->Signals(), UnorderedElementsAre(SIGHUP, SIGHUP, SIGTERM));
}

TEST(DirectorTest, HupsThenTermReachEveryWorkerInOrderWhenPaced) {
  Fixture f;
  auto a = f.Add("a");
  auto b = f.Add("b");
  auto result = f.Start();
  f.Send(SIGHUP);
  ASSERT_TRUE(a->WaitForSignals(1) && b->WaitForSignals(1));
  f.Send(SIGHUP);
  ASSERT_TRUE(a->WaitForSignals(2) && b->WaitForSignals(2));
  f.Send(SIGTERM);
  EXPECT_THAT(result.get(), IsEmpty());
  EXPECT_THAT(a->Signals(), ElementsAre(SIGHUP, SIGHUP, SIGTERM));
  EXPECT_THAT(b->Signals(), ElementsAre(SIGHUP, SIGHUP, SIGTERM));
}

TEST(DirectorTest, RelayToAWorkerThatReturnedDoesNotBlock) {
  Fixture f;
  // "quick" returns by itself while HUPs for it are still being relayed;
  // those relays must not hold up the director. "slow" keeps the director
  // reading `shutdown` long enough to take both HUPs.
  auto quick = f.Add("quick", Script().ReturnAfter(50ms));
  auto slow = f.Add("slow", Script().StopDelay(1s));
  auto result = f.Start();
  f.Send(SIGHUP);
  f.Send(SIGHUP);
  auto errors = result.get();
  EXPECT_THAT(Messages(errors), ElementsAre("quick process stopped unexpectedly"));
  EXPECT_THAT(slow->Signals(), ::testing::Contains(SIGUSR1));
}

TEST(DirectorTest, StopsReadingShutdownWhenDone) {
  // Two directors over the same queue, one after the other: the second must
  // get the signal sent after the first finished.
  auto shutdown = NewSignalQueue(1);
  auto gen = std::make_shared<DefaultSignalGenerator>();
  {
    auto first = NewDirector(gen, SignalReceiver(shutdown));
    first->AddWorker("x", std::make_shared<TestWorker>("x", Script().ReturnAfter(10ms)));
    EXPECT_THAT(Messages(first->Execute()), ElementsAre("x process stopped unexpectedly"));
  }
  ASSERT_TRUE(shutdown->Send(NewDefaultSignal(SIGTERM)));
  auto second = NewDirector(gen, SignalReceiver(shutdown));
  auto y = std::make_shared<TestWorker>("y", Script());
  second->AddWorker("y", y);
  EXPECT_THAT(second->Execute(), IsEmpty());
  EXPECT_THAT(y->Signals(), ElementsAre(SIGTERM));
}

// Starts counted from 0 in Execute: one runner per worker in order, then
// the forwarder of `shutdown`, then the relays of signals to full slots.
TEST(DirectorTest, WorkerWhoseThreadCannotStartFailsAndStopsTheOthers) {
  Fixture f;
  auto a = f.Add("a");
  auto b = f.Add("b");
  auto c = f.Add("c");
  std::vector<merrors::Error> errors;
  {
    msync::ScopedThreadStarter fail_b(msync::FailingThreadStarter([](int64_t n) { return n == 1; }));
    errors = f.director->Execute();
  }
  EXPECT_THAT(Messages(errors), ElementsAre("run b: start thread: resource temporarily unavailable"));
  EXPECT_THAT(a->Signals(), ElementsAre(SIGUSR1));
  EXPECT_EQ(b->Runs(), 0);
  EXPECT_EQ(c->Runs(), 0);
  auto lines = f.log->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("c.cleanup", "b.cleanup", "a.cleanup"));
}

TEST(DirectorTest, ForwarderThatCannotStartStopsEveryWorker) {
  Fixture f;
  auto a = f.Add("a");
  auto b = f.Add("b");
  std::vector<merrors::Error> errors;
  {
    msync::ScopedThreadStarter fail_forwarder(msync::FailingThreadStarter([](int64_t n) { return n == 2; }));
    errors = f.director->Execute();
  }
  EXPECT_THAT(Messages(errors), ElementsAre("relay signals: start thread: resource temporarily unavailable"));
  EXPECT_THAT(a->Signals(), ElementsAre(SIGUSR1));
  EXPECT_THAT(b->Signals(), ElementsAre(SIGUSR1));
}

TEST(DirectorTest, SignalsWaitForRoomWhenNoRelayThreadCanStart) {
  Fixture f;
  auto a = f.Add("a", Script().StopDelay(1s));
  std::future<std::vector<merrors::Error>> result;
  {
    // The runner and the forwarder start; every relay thread fails, so the
    // second HUP and the SIGTERM behind it wait in the director.
    msync::ScopedThreadStarter fail_relays(msync::FailingThreadStarter([](int64_t n) { return n >= 2; }));
    result = f.Start();
    ASSERT_TRUE(a->WaitForRuns(1));
    f.Send(SIGHUP);
    f.Send(SIGHUP);
    f.Send(SIGTERM);
    EXPECT_THAT(result.get(), IsEmpty());
  }
  EXPECT_THAT(a->Signals(), ElementsAre(SIGHUP, SIGHUP, SIGTERM));
}

// A worker that runs its own director over the queue its Run was given.
class NestedWorker : public Worker {
 public:
  explicit NestedWorker(std::vector<std::shared_ptr<TestWorker>> inner) : inner_(std::move(inner)) {}
  merrors::Status Init() override { return {}; }
  merrors::Status Cleanup() override { return {}; }
  merrors::Status Run(SignalReceiver signals) override {
    auto d = NewDirector(std::make_shared<DefaultSignalGenerator>(), signals);
    for (size_t i = 0; i < inner_.size(); ++i) d->AddWorker("inner" + std::to_string(i), inner_[i]);
    auto errors = d->Execute();
    if (!errors.empty()) return merrors::Fail(errors.front());
    return {};
  }

 private:
  std::vector<std::shared_ptr<TestWorker>> inner_;
};

TEST(DirectorTest, NestedDirectorsPassSignalsDown) {
  Fixture f;
  auto i0 = std::make_shared<TestWorker>("i0", Script());
  auto i1 = std::make_shared<TestWorker>("i1", Script());
  f.director->AddWorker("nest", std::make_shared<NestedWorker>(std::vector{i0, i1}));
  auto result = f.Start();
  f.Send(SIGHUP);
  ASSERT_TRUE(i0->WaitForSignals(1) && i1->WaitForSignals(1));
  f.Send(SIGINT);
  EXPECT_THAT(result.get(), IsEmpty());
  EXPECT_THAT(i0->Signals(), ElementsAre(SIGHUP, SIGINT));
  EXPECT_THAT(i1->Signals(), ElementsAre(SIGHUP, SIGINT));
}

}  // namespace
}  // namespace spedra::herdly
