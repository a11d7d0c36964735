// Maintenance: the daily restart window. At the configured clock time the
// worker asks for the agent's restart reasons; when there are any it logs
// them and sends one graceful signal into the host process's own signal
// queue, which stops the agent as SIGINT would, and the service monitor
// starts a new one. Without reasons it waits for the next day's window.
// Only the window's start matters.
//
//   auto w = maintenance::New(logger, master, maintenance::Next(cfg.MaintenanceStart), reasons);
//   director.AddWorker("maintenance window", w);
//
// Thread safety: Init, Run and Cleanup belong to the director's threads;
// `next` and `reasons_needed` are called from Run's thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "herdly/signal.h"
#include "herdly/worker.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/mtime/time_only.h"

namespace spedra::maintenance {

using NextFunc = std::function<mtime::Duration()>;
using ReasonsFunc = std::function<std::vector<std::string>()>;

class Maintenance : public herdly::Worker {
 public:
  Maintenance(mlog::Logger logger, std::shared_ptr<herdly::SignalQueue> master_shutdown_chan, NextFunc next,
              ReasonsFunc reasons_needed);

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver signals) override;

 private:
  const mlog::Logger logger_;
  const std::shared_ptr<herdly::SignalQueue> master_shutdown_chan_;  // may be null (no host process)
  const NextFunc next_;
  const ReasonsFunc reasons_needed_;
};

std::shared_ptr<Maintenance> New(mlog::Logger logger, std::shared_ptr<herdly::SignalQueue> master_shutdown_chan,
                                 NextFunc next, ReasonsFunc reasons_needed);

// The time from now until the next start of the window at `start`'s clock
// time (in `start`'s zone; a zero value is 00:00 UTC) on the current local
// date or a later one; always positive. `now` is the clock (tests).
NextFunc Next(const mtime::TimeOnly& start, std::function<mtime::Time()> now = mtime::Now);

}  // namespace spedra::maintenance
