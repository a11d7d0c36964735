#include "internal/maintenance/maintenance.h"

#include <chrono>
#include <csignal>

#include "herdly/signal.h"

namespace spedra::maintenance {

namespace {

// How often a pending send of the restart signal looks at the worker's own
// queue: a host that is already stopping no longer takes the signal.
constexpr std::chrono::milliseconds kSendPoll{100};

}  // namespace

Maintenance::Maintenance(mlog::Logger logger, std::shared_ptr<herdly::SignalQueue> master_shutdown_chan, NextFunc next,
                         ReasonsFunc reasons_needed)
    : logger_(std::move(logger)),
      master_shutdown_chan_(std::move(master_shutdown_chan)),
      next_(std::move(next)),
      reasons_needed_(std::move(reasons_needed)) {}

std::shared_ptr<Maintenance> New(mlog::Logger logger, std::shared_ptr<herdly::SignalQueue> master_shutdown_chan,
                                 NextFunc next, ReasonsFunc reasons_needed) {
  return std::make_shared<Maintenance>(std::move(logger), std::move(master_shutdown_chan), std::move(next),
                                       std::move(reasons_needed));
}

merrors::Status Maintenance::Run(herdly::SignalReceiver signals) {
  for (;;) {
    std::optional<herdly::SignalPtr> sig;
    if (signals.RecvFor(sig, next_().Chrono()) != mchan::RecvStatus::kTimeout) return {};
    std::vector<std::string> reasons = reasons_needed_ ? reasons_needed_() : std::vector<std::string>{};
    if (reasons.empty()) continue;
    logger_.Info("shutting down due to maintenance window", {mlog::Strings("reasons", reasons)});
    if (master_shutdown_chan_) {
      const herdly::SignalPtr graceful = herdly::NewDefaultSignal(SIGINT);
      // Wait until the host takes the signal, unless our own stop comes
      // first (the host then stops us anyway and takes nothing more).
      while (!master_shutdown_chan_->SendFor(graceful, kSendPoll)) {
        if (signals.TryRecv()) return {};
        if (master_shutdown_chan_->Closed()) break;
      }
    }
    signals.Recv();
    return {};
  }
}

NextFunc Next(const mtime::TimeOnly& start, std::function<mtime::Time()> now) {
  const mtime::Time w = start.AsTime();
  return [w, now = std::move(now)] {
    const mtime::Time current = now();
    const mtime::Time today = current.Local();
    mtime::Time candidate = mtime::Date(today.Year(), today.Month(), today.Day(), w.Hour(), w.Minute(), w.Second(),
                                        w.Nanosecond(), w.GetZone(), w.OffsetSeconds());
    while (candidate.Sub(current).Nanoseconds() <= 0) candidate = candidate.AddDate(0, 0, 1);
    return candidate.Sub(current);
  };
}

}  // namespace spedra::maintenance
