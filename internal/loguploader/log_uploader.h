// StandardLogUploader: sends the agent's newest log lines upstream.
//
// The instrumentation copies every log line at or above the start level
// into the upload ring (LogUploadEventsBuffer lines, the newest kept).
// Each Run drains the ring and posts the lines, oldest first and exactly
// as encoded (each ends in a newline, with the credentials URLs may carry
// masked), as "text/plain" to /api/v1/orgs/<OrgID>/spedras/<AgentID>/logs.
// Uploaded lines count in loguploader lines, the lines of a failed upload
// in loguploader lines_failed (each line once, however many uploads it
// fails in). A failed upload keeps its lines and sends
// them again, before the newer ones, at the next pass; together they stay
// within the ring's size, the oldest going first. A 401 answer also
// starts one configuration update.
//
// The agent runs it as the worker "log uploader" under a fuzzy repeater
// of MetricReportInterval while Versa is enabled. A stopping signal ends
// Run at once, even during an upload; the pass then finishes on its own.
//
// Thread safety: Run is called by one thread at a time; the ring is
// shared with the logger, which keeps adding lines meanwhile.
#pragma once

#include <functional>
#include <memory>

#include "herdly/worker.h"
#include "internal/cloudupload/upload_pass.h"
#include "internal/config/running.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mhttp/client.h"
#include "pkg/queue/ring_queue.h"

namespace spedra::loguploader {

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;
  config::RunningConfigPtr AgentCfg;
  // The product service's client; its default context carries the base
  // URL and the per-attempt header function that supplies Authorization.
  mhttp::ClientPtr ServiceClient;
  std::function<bool()> UpdateConfig;
};

class StandardLogUploader : public herdly::Worker {
 public:
  struct State;
  explicit StandardLogUploader(std::shared_ptr<State> state);

  merrors::Status Cleanup() override { return {}; }
  merrors::Status Init() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver signals) override;

 private:
  const std::shared_ptr<State> state_;
  cloudupload::PassRunner runner_;
};

std::shared_ptr<StandardLogUploader> NewStandardLogUploader(Config cfg, std::shared_ptr<queue::RingQueue> queue);

}  // namespace spedra::loguploader
