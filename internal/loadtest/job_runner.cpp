/*
 * Drives one job: a sender thread runs the load engine, whose workers build a KeyRequest and call
 * the job's request function, while the calling thread makes the progress reports. The caller's
 * stop signal cancels the requests' shared context and also raises a private wake signal, which
 * the sender raises too when the load ends. The sender thread uses RunJob's locals by reference,
 * so it must be joined before the function returns.
 */
#include "internal/loadtest/job_runner.h"

#include <algorithm>

#include "internal/loadtest/jobs.h"
#include "pkg/msync/thread.h"
#include "pkg/pbload/load.h"

namespace spedra::loadtest {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

std::array<std::string, 3> JobNamespaces(const std::string& prefix) {
  return {prefix + "-metadata", prefix + "-artifacts", prefix + "-shadercache"};
}

void ApplyJobDefaults(std::string& namespacePrefix, std::chrono::nanoseconds& span, std::chrono::nanoseconds& timeout,
                      int64_t& concurrency, std::chrono::nanoseconds& progressInterval) {
  if (namespacePrefix.empty()) namespacePrefix = "load-test";
  // A negative span becomes one hour, whereas zero becomes the cap below.
  if (span.count() < 0) span = std::chrono::hours(1);
  // No limit, or one past the cap, is the cap.
  if (span.count() == 0 || span > kMaxJobSpan) span = kMaxJobSpan;
  if (timeout.count() < 1) timeout = std::chrono::seconds(10);
  if (concurrency < 1) concurrency = 1;
  if (progressInterval.count() < 1) progressInterval = std::chrono::seconds(15);
}

void RunJob(const JobLimits& limits, const std::string& namespacePrefix, const StopSignalPtr& stop,
            const std::atomic<uint64_t>& started, const std::function<void(const KeyRequest&)>& request,
            const std::function<void()>& report) {
  const std::array<std::string, 3> namespaces = JobNamespaces(namespacePrefix);
  // Requests in flight end when the job is stopped.
  auto [job_ctx, cancel] = pb::Context::Background().WithCancel();
  const uint64_t cancel_id = stop->Subscribe(cancel);
  // A signal of its own lets the sender end the progress loop without raising the caller's stop
  // signal.
  auto wake = std::make_shared<StopSignal>();
  StopLink stop_wakes(stop, wake);

  pbload::LoadOptions options;
  options.concurrency = limits.concurrency;
  // In loop mode the count is the number of keys, not of requests, so only the request cap applies
  // here.
  options.count = (limits.loop || limits.count <= 0) ? kMaxJobRequests : std::min(limits.count, kMaxJobRequests);
  options.at_most = limits.span;
  options.stop = [&stop] { return stop->Raised(); };
  const uint64_t cycle = limits.loop ? static_cast<uint64_t>(limits.count) : 0;
  auto sender = msync::StartThread([&, job_ctx = job_ctx] {
    // The job counts its requests itself; a run that started no worker sent none.
    (void)pbload::Run(options, [&](const pbload::Draw& d) {
      KeyRequest req;
      req.worker = d.worker;
      // With a cycle of 3, the sequence numbers 0, 1, 2, 3 give the keys 1, 2, 3, 1.
      req.k = cycle > 0 ? (static_cast<uint64_t>(d.seq) % cycle) + 1 : static_cast<uint64_t>(d.id);
      req.nspace = &namespaces[req.k % 3];
      req.key = std::to_string(req.k);
      req.ctx = job_ctx.WithTimeout(limits.timeout);
      request(req);
      return pbload::Outcome{};
    });
    // Without this the loop below would sleep out its interval after the last request.
    wake->Raise();
  });

  if (sender) {
    const auto start = Clock::now();
    for (;;) {
      std::chrono::nanoseconds wait = limits.progressInterval;
      // Cuts the wait to the time left: with a span of 40s and an interval of 15s, the third wait
      // is about 10s. A span already passed gives a negative value, which is raised to 0 below.
      wait = std::min<std::chrono::nanoseconds>(wait, limits.span - (Clock::now() - start));
      if (wake->WaitFor(std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0)))) break;
      if (Clock::now() - start >= limits.span) break;
      if (!limits.loop && limits.count > 0 && started.load() >= static_cast<uint64_t>(limits.count)) break;
      report();
    }
    sender->join();
  }
  stop->Unsubscribe(cancel_id);
  // The workers have been joined by now, so these counters are final.
  report();
}

}  // namespace spedra::loadtest
