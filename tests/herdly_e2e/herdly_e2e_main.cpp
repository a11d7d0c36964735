// A small program run by herdly_e2e_test: a director over the process's
// real signals with one worker of each kind, logging JSON lines to
// standard output.
//
//   signal-logger  logs every signal it gets; after the stop it keeps
//                  listening a while so that any later relay would show.
//   fuzzy          a fast FuzzyRepeater around a worker that counts runs.
//   stubborn       a TimeoutWorker (2 s) around a worker that ignores
//                  every signal and never returns.
//   sleeper        `sleep 30` as a WorkerCommand behind an IgnoreHUPWorker.
//
// Exits 0 when Execute returned no error, 1 otherwise.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "herdly/director.h"
#include "herdly/shutdown_signal.h"
#include "herdly/workercmd/worker_command.h"
#include "herdly/workerwrappers/wrappers.h"
#include "pkg/mlog/logger.h"
#include "signal_generator.h"

namespace spedra {
namespace {

using namespace std::chrono_literals;

mlog::Field SignalFields(const herdly::SignalPtr& s) {
  return mlog::String("signal", herdly::SignalName(s->OsSignal()));
}

class SignalLogger : public herdly::Worker {
 public:
  explicit SignalLogger(mlog::Logger log) : log_(std::move(log)) {}
  merrors::Status Init() override { return {}; }
  merrors::Status Cleanup() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver signals) override {
    for (;;) {
      std::optional<herdly::SignalPtr> s = signals.Recv();
      if (!s) return {};
      log_.Info("signal", {SignalFields(*s), mlog::Bool("graceful", (*s)->GracefulSignal()),
                           mlog::Bool("hup", (*s)->HupSignal())});
      if (!(*s)->HupSignal()) break;
    }
    // Anything relayed after the stop would be logged here.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    std::optional<herdly::SignalPtr> late;
    while (signals.RecvUntil(late, until) == mchan::RecvStatus::kOk) {
      log_.Info("signal", {SignalFields(*late), mlog::Bool("late", true)});
      late.reset();
    }
    return {};
  }

 private:
  mlog::Logger log_;
};

// Counts its runs; logs the first one.
class CountingWorker : public herdly::Worker {
 public:
  explicit CountingWorker(mlog::Logger log) : log_(std::move(log)) {}
  merrors::Status Init() override { return {}; }
  merrors::Status Cleanup() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver) override {
    if (runs_.fetch_add(1) == 0) log_.Info("first run");
    return {};
  }
  int64_t Runs() const { return runs_.load(); }

 private:
  mlog::Logger log_;
  std::atomic<int64_t> runs_{0};
};

class StubbornWorker : public herdly::Worker {
 public:
  explicit StubbornWorker(mlog::Logger log) : log_(std::move(log)) {}
  merrors::Status Init() override { return {}; }
  merrors::Status Cleanup() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver signals) override {
    while (std::optional<herdly::SignalPtr> s = signals.Recv()) {
      log_.Info("ignoring signal", {SignalFields(*s)});
    }
    return {};
  }

 private:
  mlog::Logger log_;
};

int Main() {
  herdly::BlockShutdownSignals();
  mlog::Logger log = mlog::NewLogger(mlog::StdoutSink());
  auto shutdown = herdly::NewDefaultShutdownSignal();
  if (!shutdown) {
    log.Error("cannot take signals", {mlog::Err(shutdown.error())});
    return 2;
  }
  auto director = herdly::NewDirector(SignalGenerator, *shutdown);

  auto counter = std::make_shared<CountingWorker>(log.With({mlog::String("worker", "fuzzy")}));
  director->AddWorker("signal-logger",
                      std::make_shared<SignalLogger>(log.With({mlog::String("worker", "signal-logger")})));
  director->AddWorker(
      "fuzzy", herdly::workerwrappers::NewFuzzyRepeater(5 * mtime::Millisecond, 5 * mtime::Millisecond, counter));
  director->AddWorker("stubborn",
                      herdly::workerwrappers::NewTimeoutWorker(
                          2 * mtime::Second, 2 * mtime::Second,
                          std::make_shared<StubbornWorker>(log.With({mlog::String("worker", "stubborn")}))));
  herdly::workercmd::Command sleep{.path = "sleep",
                                   .args = {"30"},
                                   .env = std::nullopt,
                                   .standard_output = herdly::workercmd::Output::Inherit(),
                                   .standard_error = herdly::workercmd::Output::Inherit()};
  director->AddWorker(
      "sleeper", herdly::workerwrappers::NewIgnoreHUPWorker(herdly::workercmd::NewWorkerCommand("sleeper", sleep)));

  log.Info("ready", {mlog::Int("pid", getpid())});
  const std::vector<merrors::Error> errors = director->Execute();
  for (const auto& e : errors) log.Error("worker error", {mlog::Err(e)});
  log.Info("done",
           {mlog::Int("errors", static_cast<int64_t>(errors.size())), mlog::Int("fuzzy_runs", counter->Runs())});
  (void)log.Sync();
  std::fflush(stdout);
  // The stubborn worker is still running: leave without static destructors.
  _exit(errors.empty() ? 0 : 1);
}

}  // namespace
}  // namespace spedra

int main() { return spedra::Main(); }
