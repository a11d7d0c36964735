// CPUMonitor: the agent process's CPU load, sampled every monitor interval
// (10 seconds by default) as a percentage of the processors it may use,
// with the last samples kept in a ring. Usage gives their average as a
// whole percentage from 0 to 100; a failed sample counts as full load.
//
//   auto mon = resourcemonitor::NewCPUMonitor(logger, cpus, queue::NewFloat64RingQueue(100),
//                                             std::make_shared<sys::Command>(), mtime::Duration(0));
//   director.AddWorker("cpu monitor", mon);
//   ... mon->Usage() from any request thread ...
//
// Thread safety: Init, Run and Cleanup belong to the director's threads;
// Usage may be called from any thread while Run samples (the ring locks).
// Now is replaced by tests before any monitor runs.
#pragma once

#include <functional>
#include <memory>

#include "herdly/worker.h"
#include "internal/sys/commands.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/queue/float64_ring_queue.h"

namespace spedra::resourcemonitor {

// The monitor's clock.
extern std::function<mtime::Time()> Now;

inline constexpr mtime::Duration kDefaultMonitorInterval{10'000'000'000};

// The load source of the front ends: whole percent, 0 to 100.
class ResourceMetrics {
 public:
  virtual ~ResourceMetrics() = default;
  virtual int64_t Usage() = 0;
};

class CPUMonitor : public herdly::Worker, public ResourceMetrics {
 public:
  CPUMonitor(std::optional<mlog::Logger> logger, double cpu_count, std::shared_ptr<queue::Float64> metrics,
             std::shared_ptr<sys::Commands> commands, mtime::Duration monitor_interval);

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override;
  merrors::Status Run(herdly::SignalReceiver signals) override;
  int64_t Usage() override;

 private:
  std::optional<mlog::Logger> logger_;  // set up by Init
  const double cpu_count_;
  const std::shared_ptr<queue::Float64> metrics_;
  const std::shared_ptr<sys::Commands> commands_;
  mtime::Duration monitor_interval_;  // defaulted by Init
};

// A logger of nullopt, a null queue or null commands make Init fail.
std::shared_ptr<CPUMonitor> NewCPUMonitor(std::optional<mlog::Logger> logger, double cpu_count,
                                          std::shared_ptr<queue::Float64> metrics,
                                          std::shared_ptr<sys::Commands> commands, mtime::Duration monitor_interval);

}  // namespace spedra::resourcemonitor
