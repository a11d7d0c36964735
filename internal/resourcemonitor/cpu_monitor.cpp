/*
 * Turns the growth of the process's CPU time between two ticks into a percentage of the available
 * processors. Run takes a first reading, then adds one sample to metrics_ at each tick; Usage
 * averages that queue for callers on other threads. Init must succeed before Run, which uses the
 * logger, the queue and the commands unchecked.
 */
#include "internal/resourcemonitor/cpu_monitor.h"

#include <chrono>
#include <cmath>

namespace spedra::resourcemonitor {

std::function<mtime::Time()> Now = mtime::Now;

CPUMonitor::CPUMonitor(std::optional<mlog::Logger> logger, double cpu_count, std::shared_ptr<queue::Float64> metrics,
                       std::shared_ptr<sys::Commands> commands, mtime::Duration monitor_interval)
    : logger_(std::move(logger)),
      cpu_count_(cpu_count),
      metrics_(std::move(metrics)),
      commands_(std::move(commands)),
      monitor_interval_(monitor_interval) {}

std::shared_ptr<CPUMonitor> NewCPUMonitor(std::optional<mlog::Logger> logger, double cpu_count,
                                          std::shared_ptr<queue::Float64> metrics,
                                          std::shared_ptr<sys::Commands> commands, mtime::Duration monitor_interval) {
  return std::make_shared<CPUMonitor>(std::move(logger), cpu_count, std::move(metrics), std::move(commands),
                                      monitor_interval);
}

merrors::Status CPUMonitor::Init() {
  if (!logger_) return merrors::Failf("CPU Monitor: Logger is nil");
  logger_ = logger_->With({mlog::String("component", "cpu_monitor")});
  if (!metrics_) return merrors::Failf("CPU Monitor: Load Queue is nil");
  if (!commands_) return merrors::Failf("CPU Monitor: Undefined commands runner");
  // Run needs a positive interval: with 0, its loop that moves next_tick past the present would
  // never end.
  if (monitor_interval_.Nanoseconds() < 1) monitor_interval_ = kDefaultMonitorInterval;
  return {};
}

merrors::Status CPUMonitor::Run(herdly::SignalReceiver signals) {
  mtime::Time last = Now();
  int64_t u0 = 0;
  int64_t s0 = 0;
  // If this reading fails the baseline stays 0, and the first sample then covers all CPU time
  // since the process began.
  if (auto first = commands_->GetRunTime(); first) {
    u0 = first->user_ns;
    s0 = first->system_ns;
  } else {
    logger_->Error("Could not set first usage times", {mlog::Err(first.error())});
  }
  // A ticker: ticks stay on the grid of the start even when a sample is slow.
  auto next_tick = std::chrono::steady_clock::now() + monitor_interval_.Chrono();
  for (;;) {
    std::optional<herdly::SignalPtr> sig;
    // Only a time-out leads to a sample; a signal of whatever kind, or a closed queue, ends Run.
    if (signals.RecvUntil(sig, next_tick) != mchan::RecvStatus::kTimeout) return {};
    // Missed ticks are skipped, not made up: with a 10 s interval, a tick due at 20 s and handled
    // at 35 s is followed by one at 40 s.
    const auto now_steady = std::chrono::steady_clock::now();
    while (next_tick <= now_steady) next_tick += monitor_interval_.Chrono();

    auto times = commands_->GetRunTime();
    const mtime::Time t = Now();
    if (!times) {
      logger_->Error("Could not lookup usage times", {mlog::Err(times.error())});
      // The baseline is left alone, so the next good sample spans this interval too.
      metrics_->Add(100);
      continue;
    }
    const double used = static_cast<double>(times->user_ns + times->system_ns - s0 - u0);
    const double elapsed = static_cast<double>(t.Sub(last).Nanoseconds());
    // 3 s of CPU time in 10 s on 2 processors gives 3 / 10 / 2 * 100 = 15.
    metrics_->Add(used / elapsed / cpu_count_ * 100);
    u0 = times->user_ns;
    s0 = times->system_ns;
    last = t;
  }
}

int64_t CPUMonitor::Usage() {
  // std::round rounds halves away from zero.
  const auto cpu = static_cast<int64_t>(std::round(metrics_->Average()));
  // The range is checked after rounding, so an average slightly above 100 that rounds to 100
  // brings no warning.
  if (cpu > 100) {
    if (logger_) logger_->Warn("Unexpected high cpu usage", {mlog::Int("cpu", cpu)});
    return 100;
  }
  if (cpu < 0) {
    if (logger_) logger_->Warn("Unexpected low cpu usage", {mlog::Int("cpu", cpu)});
    return 0;
  }
  return cpu;
}

}  // namespace spedra::resourcemonitor
