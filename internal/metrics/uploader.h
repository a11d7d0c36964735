// StandardUploader: the metrics uploader and the 24-hour analytics figures.
//
// Each Run (one pass):
//   1. sets download efficiency, seconds and saved_seconds from the traffic
//      since the previous pass (rolling reads of the downstream and
//      upstream meters);
//   2. once every 24 hours, when the user opted in, works out the 24-hour
//      figures, keeps them in the zdx gauges (which the persisted metrics
//      file carries over restarts) and sends the agentMetrics and
//      cacheMetrics events;
//   3. scrapes the registry in the text format, in memory;
//   4. when Versa is enabled, posts the scrape without HELP lines, comments
//      or empty lines (TYPE lines kept, no final newline) to
//      /api/v1/orgs/<OrgID>/spedras/<AgentID>/metrics, "text/plain";
//   5. replaces <PersistPath>/<RuntimeDir>/orvane-spedra.metrics through a
//      temporary file (".metrics.<digits>") and a rename.
// Cleanup, when the agent stops, writes that file once more the same way
// (a scrape of the moment, nothing uploaded), so that the totals since the
// last pass are not lost; no pass writes it after that.
// Failures are logged and the pass goes on where it can; Run never fails.
// A 401 answer also starts one configuration update. The figures are due
// again 24 hours after each report (Init takes the last report's time from
// the restored gauge, or now on a fresh agent).
//
// The agent runs it as the worker "metrics uploader" under a fuzzy
// repeater of MetricReportInterval. A stopping signal ends Run at once,
// even during an upload; the pass then finishes on its own.
//
// Thread safety: Init, Run and Cleanup are called by one thread at a time.
// Nothing else may take rolling reads of the meters it reads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "herdly/worker.h"
#include "internal/cloudupload/upload_pass.h"
#include "internal/config/running.h"
#include "internal/metrics/zdx_metrics.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mhttp/client.h"
#include "pkg/mtime/time.h"

namespace spedra::metrics {

struct UploaderConfig {
  std::shared_ptr<i15n::I15N> Instrm;
  config::RunningConfigPtr AgentCfg;
  bool InsecureSkipVerify = false;  // kept for the agent's wiring; not used
  // The product service's client; its default context carries the base
  // URL and the per-attempt header function that supplies Authorization.
  mhttp::ClientPtr ServiceClient;
  std::string PersistPath;
  std::function<bool()> UpdateConfig;

  // Seam for tests; the agent leaves it as it is.
  std::function<mtime::Time()> Now = mtime::Now;
};

class StandardUploader : public herdly::Worker {
 public:
  struct State;
  explicit StandardUploader(std::shared_ptr<State> state);

  merrors::Status Cleanup() override;
  merrors::Status Init() override;
  merrors::Status Run(herdly::SignalReceiver signals) override;

 private:
  const std::shared_ptr<State> state_;
  cloudupload::PassRunner runner_;
};

std::shared_ptr<StandardUploader> NewStandardUploader(UploaderConfig cfg);

// The upload body made of a scrape: see step 4 above. A line of more than
// 65536 bytes ends the filtering with an error; the lines kept so far are
// the text.
struct FilteredScrape {
  std::string text;
  std::optional<merrors::Error> error;
};
FilteredScrape FilterScrape(std::string_view body);

}  // namespace spedra::metrics
