/*
 * Deletes the numbered keys of a prefix, one service call per key, over a single connection that
 * all workers share. RunJob supplies the keys and calls the request lambda from its worker
 * threads, so the counters are atomics. The lambdas hold the connection by reference, which works
 * because RunJob joins its workers before it returns; the connection is closed only after that.
 */
#include <atomic>

#include "internal/loadtest/job_runner.h"
#include "internal/loadtest/jobs.h"
#include "pkg/pb/conn.h"

namespace spedra::loadtest {

namespace {

class DeleteJob : public Job {
 public:
  explicit DeleteJob(DeleteJobConfig cfg) : cfg_(std::move(cfg)) {
    ApplyJobDefaults(cfg_.namespacePrefix, cfg_.span, cfg_.timeout, cfg_.concurrency, cfg_.progressInterval);
    if (!cfg_.errored) cfg_.errored = [](const std::string&, const std::string&, const merrors::Error&) {};
  }

  void run(const StopSignalPtr& shutdownChan) override {
    auto conn = pb::NewStandardConn(cfg_.target, pb::ConnConfig{});
    auto request = [&](const KeyRequest& req) {
      // Counted before the call, since RunJob compares this counter with the key count to see
      // whether every request has been started.
      deleteCount_.fetch_add(1);
      // Every answer but OK fails, a key the service does not hold included.
      auto st = conn->Delete(req.ctx, *req.nspace, req.key);
      if (!st) {
        errorCount_.fetch_add(1);
        cfg_.errored(*req.nspace, req.key, st.error());
        return;
      }
      successCount_.fetch_add(1);
    };
    auto report = [&] {
      // The counters are loaded one by one, so a report made mid-run can be slightly out of step.
      if (cfg_.progress) cfg_.progress(deleteCount_.load(), successCount_.load(), errorCount_.load());
    };
    RunJob({cfg_.count, false, cfg_.span, cfg_.timeout, cfg_.concurrency, cfg_.progressInterval}, cfg_.namespacePrefix,
           shutdownChan, deleteCount_, request, report);
    (void)conn->Close();
  }

 private:
  DeleteJobConfig cfg_;
  std::atomic<uint64_t> deleteCount_{0};
  std::atomic<uint64_t> successCount_{0};
  std::atomic<uint64_t> errorCount_{0};
};

}  // namespace

merrors::Result<std::unique_ptr<Job>> newDeleteJob(DeleteJobConfig cfg) {
  return std::unique_ptr<Job>(new DeleteJob(std::move(cfg)));
}

}  // namespace spedra::loadtest
