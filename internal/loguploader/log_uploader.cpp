#include "internal/loguploader/log_uploader.h"

#include <deque>
#include <string>

#include "pkg/i15n/logger_setup.h"
#include "pkg/msync/mutex.h"

namespace spedra::loguploader {

struct StandardLogUploader::State {
  config::RunningConfigPtr cfg;
  mhttp::ClientPtr service;
  cloudupload::ConfigUpdateTrigger update;
  mlog::Logger logger;
  std::shared_ptr<i15n::Counter> lines;
  std::shared_ptr<i15n::Counter> lines_failed;
  std::shared_ptr<queue::RingQueue> queue;

  // Lines of the last failed upload, oldest first. Passes never overlap
  // (the runner skips a pass while an earlier one still runs); the lock
  // only makes that plain to the analysis.
  msync::Mutex carried_lock;
  std::deque<std::string> carried SPEDRA_GUARDED_BY(carried_lock);

  State(Config& c, std::shared_ptr<queue::RingQueue> q, mlog::Logger l)
      : cfg(std::move(c.AgentCfg)),
        service(std::move(c.ServiceClient)),
        update(std::move(c.UpdateConfig)),
        logger(std::move(l)),
        lines(c.Instrm->Counter("loguploader", "lines")),
        lines_failed(c.Instrm->Counter("loguploader", "lines_failed")),
        queue(std::move(q)) {}

  void Pass() {
    std::shared_ptr<const config::Config> c = cfg->Load();
    const size_t limit = c->LogUploadEventsBuffer < 1 ? 100 : static_cast<size_t>(c->LogUploadEventsBuffer);
    std::deque<std::string> batch;
    {
      msync::MutexLock lock(&carried_lock);
      batch.swap(carried);
    }
    // The carried lines come first and were counted as failed already.
    size_t counted = batch.size();
    queue::RingWriterFunc collect([&batch](std::string_view line) -> merrors::Result<size_t> {
      batch.emplace_back(line);
      return line.size();
    });
    (void)queue->Messages(collect, true);  // the collector takes every line
    while (batch.size() > limit) {
      batch.pop_front();
      if (counted > 0) --counted;
    }
    if (batch.empty()) {
      logger.Debug("nothing to upload");
      return;
    }
    std::string body;
    for (const std::string& line : batch) body += cloudupload::Scrub(line);
    const std::string target = "/api/v1/orgs/" + c->OrgID + "/spedras/" + c->AgentID + "/logs";
    mhttp::Context ctx = cloudupload::UploadContext(*service, logger);
    auto answer = service->Attempt(ctx, "POST", target, "text/plain", body, true, false);
    const double n = static_cast<double>(batch.size());
    if (answer) {
      lines->Add(n);
      return;
    }
    cloudupload::LogAttemptFailure(logger, answer.error(), update);
    lines_failed->Add(static_cast<double>(batch.size() - counted));
    msync::MutexLock lock(&carried_lock);
    carried = std::move(batch);
  }
};

StandardLogUploader::StandardLogUploader(std::shared_ptr<State> state) : state_(std::move(state)) {}

merrors::Status StandardLogUploader::Run(herdly::SignalReceiver signals) {
  // However the pass ended (or was skipped), the worker ends the same way.
  (void)runner_.Run(signals, [state = state_] { state->Pass(); });
  return {};
}

std::shared_ptr<StandardLogUploader> NewStandardLogUploader(Config cfg, std::shared_ptr<queue::RingQueue> queue) {
  mlog::Logger logger =
      cfg.Instrm->Logger().With({mlog::String("component", "loguploader"), mlog::Uint("subprocess_id", i15n::NewID())});
  return std::make_shared<StandardLogUploader>(
      std::make_shared<StandardLogUploader::State>(cfg, std::move(queue), std::move(logger)));
}

}  // namespace spedra::loguploader
