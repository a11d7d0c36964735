// The persisted metrics file, orvane-spedra.metrics, both ways.
//
// The file is the header line "# persisted throughput", one line per
// throughput meter ("<namespace> <component> <name> <bytes> <nanoseconds>"),
// an empty line, and the text exposition of a scrape cut after 1 MiB.
// PersistMetrics (called by the metrics uploader at each run) scrapes the
// handle in memory and replaces the file through a temporary file and a
// rename; LoadPersistedValues (called by New) restores meters, counters
// and gauges from it. A missing file restores nothing silently; a damaged
// one, or one from another version, never fails the caller: what cannot be
// restored is dropped with one error line per problem, as the comments in
// the implementation spell out.
//
// PersistMetrics may run on any thread while the handle is in use;
// LoadPersistedValues runs once, before the handle is shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/i15n/instrumentation.h"
#include "pkg/i15n/metric_family.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"

namespace spedra::i15n {

inline constexpr std::string_view kPersistedHeader = "# persisted throughput\n";
// How much of a scrape the file keeps.
inline constexpr size_t kMaxPersistedExposition = 1048576;

// "orvane-spedra.metrics".
std::string PersistedMetricsFileName();

// Scrapes `i15n`'s handler with a GET of /metrics and, when the status is
// 2xx, rewrites <runtime_dir>/orvane-spedra.metrics. A failed step is
// logged as a warning naming the step (with "error"), the temporary file
// is removed and the previous file stays; the error is also returned.
merrors::Status PersistMetrics(I15N& i15n, const std::string& runtime_dir, const mlog::Logger& logger);

// The file-writing half of PersistMetrics, for a body already scraped.
merrors::Status WritePersistedMetrics(const std::string& runtime_dir, std::string_view ns,
                                      const std::vector<std::shared_ptr<Throughput>>& meters,
                                      std::string_view exposition, const mlog::Logger& logger);

// What restoring needs of the handle: get-or-create calls that mark what
// they make as restored (so that a later registration of this version
// with another kind or other label names replaces it), a check for such a
// clash before anything is restored, and the reset of every meter's rate.
class Restorer {
 public:
  virtual ~Restorer() = default;
  virtual std::shared_ptr<Counter> RestoreCounter(std::string_view component, std::string_view name) = 0;
  virtual std::shared_ptr<Counters> RestoreCounters(std::string_view component, std::string_view name,
                                                    const std::vector<std::string>& label_names) = 0;
  virtual std::shared_ptr<Gauge> RestoreGauge(std::string_view component, std::string_view name) = 0;
  virtual std::shared_ptr<Throughput> RestoreThroughput(std::string_view component, std::string_view name) = 0;
  // Add(0, 0) on every meter.
  virtual void ResetThroughputRates() = 0;
  // Why a family of this type and these label names cannot be restored
  // under (component, name), if it cannot.
  virtual std::optional<std::string> Conflict(std::string_view component, std::string_view name, MetricType type,
                                              const std::vector<std::string>& label_names) = 0;
};

// Reads the file at `path` (nothing for an empty path) into `r`.
void LoadPersistedValues(Restorer& r, const mlog::Logger& logger, const std::string& ns, const std::string& path);

}  // namespace spedra::i15n
