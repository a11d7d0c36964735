// Test: the load-test controller, one whole load test against one cache
// service. It reads loadtest.cfg, posts a put job per namespace prefix and
// then get jobs to the load-test clients, follows each job's progress
// lines, adds the clients' counters up and logs the totals: every
// progressInterval and at the end of each phase. It is a herdly worker:
// the first signal that its director relays stops the test, and both
// phases still log their complete lines with the totals reached.
//
//   auto test = NewTest("loadtest.cfg", logger);
//   director->AddWorker("loadtest", test);
//
// Thread safety: Init, Run and Cleanup are called by the director, in
// turn. Run starts one thread per posted job; the totals and job counters
// are atomics shared between them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "herdly/worker.h"
#include "internal/loadtest/stop_signal.h"
#include "internal/loadtest/test_config.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"

namespace spedra::loadtest {

// One line of a job's answer, its line end included, is at most this long;
// a longer one ends the answer.
inline constexpr size_t kMaxResponseLine = 64 * 1024;

class Test : public herdly::Worker {
 public:
  Test(std::string cfgPath, mlog::Logger logger);

  // Reads the configuration and checks it: the item sizes must build a
  // table, and there must be at least one client.
  merrors::Status Init() override;
  merrors::Status Run(herdly::SignalReceiver signals) override;
  merrors::Status Cleanup() override { return {}; }

  const TestConfig& cfg() const { return cfg_; }
  const std::string& id() const { return id_; }

  // For tests: the progress and auto-scaling periods (60 and 15 seconds).
  void SetIntervalsForTesting(std::chrono::nanoseconds progress, std::chrono::nanoseconds auto_scale) {
    progressInterval_ = progress;
    autoScaleInterval_ = auto_scale;
  }

 private:
  struct Totals;
  void putPhase();
  void getPhase();
  void launchGetJob(uint64_t j);
  void followJob(bool put, const std::string& client, const std::string& body);
  void progressThread(bool put, std::chrono::steady_clock::time_point start, const StopSignalPtr& phase_done);
  std::vector<mlog::Field> putFields(std::chrono::steady_clock::time_point start) const;
  std::vector<mlog::Field> getFields(std::chrono::steady_clock::time_point start, bool with_left) const;

  const std::string cfgPath_;
  mlog::Logger logger_;
  TestConfig cfg_;
  const std::string id_;
  std::atomic<uint64_t> putCount_{0}, putSuccessCount_{0}, putByteCount_{0}, putErrorCount_{0};
  std::atomic<uint64_t> getCount_{0}, getSuccessCount_{0}, getByteCount_{0}, getMissingCount_{0}, getErrorCount_{0};
  std::chrono::nanoseconds progressInterval_{std::chrono::seconds(60)};
  std::chrono::nanoseconds autoScaleInterval_{std::chrono::seconds(15)};

  // Get phase.
  std::atomic<uint64_t> jobIndex_{0};
  std::atomic<uint64_t> jobsLeft_{0};
  std::mutex jobThreadsMu_;
  std::vector<std::thread> jobThreads_;  // guarded by jobThreadsMu_
  StopSignalPtr stop_ = std::make_shared<StopSignal>();
  mhttp::ClientPtr http_;
};

std::shared_ptr<Test> NewTest(std::string cfgPath, mlog::Logger logger);

}  // namespace spedra::loadtest
