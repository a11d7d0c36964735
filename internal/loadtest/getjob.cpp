/*
 * Reads the numbered keys of a prefix over several connections and drains each item's content
 * without keeping it. RunJob calls the request lambda on its workers; each get ends as a success,
 * a missing key or an error, and bytes are counted beside that. The watchdog has one slot per
 * worker, picked by the worker index. It must start before RunJob and stop after it, and the
 * connections are closed last.
 */
#include <atomic>
#include <vector>

#include "internal/loadtest/job_runner.h"
#include "internal/loadtest/jobs.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wire.h"
#include "pkg/pbload/content.h"
#include "pkg/pbload/watchdog.h"

namespace spedra::loadtest {

namespace {

class GetJob : public Job {
 public:
  explicit GetJob(GetJobConfig cfg) : cfg_(std::move(cfg)) {
    ApplyJobDefaults(cfg_.namespacePrefix, cfg_.span, cfg_.timeout, cfg_.concurrency, cfg_.progressInterval);
    // ApplyJobDefaults does not cover this field, and run needs at least one connection because it
    // takes key numbers modulo their count.
    if (cfg_.conns < 1) cfg_.conns = 2;
    if (!cfg_.errored) cfg_.errored = [](const std::string&, const std::string&, const merrors::Error&) {};
  }

  void run(const StopSignalPtr& shutdownChan) override {
    std::vector<std::shared_ptr<pb::Conn>> conns;
    for (int64_t i = 0; i < cfg_.conns; ++i) conns.push_back(pb::NewStandardConn(cfg_.target, pb::ConnConfig{}));
    // Bounds each piece read of a get's content by the request timeout.
    pbload::Watchdog dog(static_cast<size_t>(cfg_.concurrency));
    const bool watched = static_cast<bool>(dog.Start());
    // This raises the caller's own signal, so whatever else listens to it stops too; RunJob is
    // still called and still makes its final report.
    if (!watched) shutdownChan->Raise();  // no content read could be bounded
    auto request = [&](const KeyRequest& req) {
      getCount_.fetch_add(1);
      // The key number picks the connection: with 2 of them, odd keys use conns[1] and even keys
      // conns[0].
      pb::Conn& conn = *conns[req.k % conns.size()];
      auto got = conn.Get(req.ctx, *req.nspace, req.key);
      if (!got) {
        if (merrors::Is(got.error(), pb::ErrNamespaceNotFound) || merrors::Is(got.error(), pb::ErrKeyNotFound)) {
          // A missing key is counted apart from the errors and is not passed to errored.
          missingCount_.fetch_add(1);
        } else {
          errorCount_.fetch_add(1);
          cfg_.errored(*req.nspace, req.key, got.error());
        }
        return;
      }
      const pbload::Drained d =
          pbload::DrainContent(*got->content, dog, static_cast<size_t>(req.worker), cfg_.timeout, cfg_.target);
      // Added before the error test, so pieces read ahead of a failure still count: an item that
      // stalls after 3 of 10 bytes adds 3.
      byteCount_.fetch_add(d.bytes);
      if (d.error) {
        errorCount_.fetch_add(1);
        // A piece that did not come within the request's time-out is
        // reported as the load test's own "timeout".
        cfg_.errored(*req.nspace, req.key, d.stalled ? merrors::Error("timeout") : *d.error);
        return;
      }
      successCount_.fetch_add(1);
    };
    auto report = [&] {
      if (cfg_.progress) {
        cfg_.progress(getCount_.load(), successCount_.load(), byteCount_.load(), missingCount_.load(),
                      errorCount_.load());
      }
    };
    RunJob({cfg_.count, cfg_.loop, cfg_.span, cfg_.timeout, cfg_.concurrency, cfg_.progressInterval},
           cfg_.namespacePrefix, shutdownChan, getCount_, request, report);
    dog.Stop();
    for (const auto& c : conns) (void)c->Close();
  }

 private:
  GetJobConfig cfg_;
  std::atomic<uint64_t> getCount_{0};
  std::atomic<uint64_t> successCount_{0};
  std::atomic<uint64_t> byteCount_{0};
  std::atomic<uint64_t> missingCount_{0};
  std::atomic<uint64_t> errorCount_{0};
};

}  // namespace

merrors::Result<std::unique_ptr<Job>> newGetJob(GetJobConfig cfg) {
  // RunJob uses the count as the cycle length: 0 would cycle nothing, and a negative count would
  // become a huge unsigned length.
  if (cfg.loop && cfg.count < 1) return merrors::Failf("a get job in loop mode needs a count of at least 1");
  return std::unique_ptr<Job>(new GetJob(std::move(cfg)));
}

}  // namespace spedra::loadtest
