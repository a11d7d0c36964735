// ZDXMetrics: the gauges of the 24-hour analytics figures.
//
// Every value the daily figures carry from one report to the next lives in
// one of these gauges, so that the persisted metrics file brings it back
// after a restart. Get-or-create: two calls with one component share the
// gauges. Safe from any thread, as the gauges are.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/i15n/instrumentation.h"

namespace spedra::metrics {

struct ZDXMetrics {
  std::shared_ptr<i15n::Gauge> LastZDXMetricTimestamp;          // last_zdx_metric_ts, Unix seconds
  std::shared_ptr<i15n::Gauge> BandwidthSaved24h;               // bandwidth_saved_24h, MiB
  std::shared_ptr<i15n::Gauge> TimeSaved24h;                    // time_saved_24h, seconds
  std::shared_ptr<i15n::Gauge> LastDownstreamCachedBytesValue;  // last_downstream_cached_bytes_value
  std::shared_ptr<i15n::Gauge> LastTimeSavedValue;              // last_time_saved_value
  std::shared_ptr<i15n::Gauge> NumEditors24h;                   // num_editors_24h (nothing sets it)
  std::shared_ptr<i15n::Gauge> VersaCacheHits24h;
  std::shared_ptr<i15n::Gauge> LastVersaCacheHitsValue;
  std::shared_ptr<i15n::Gauge> VersaCacheMisses24h;
  std::shared_ptr<i15n::Gauge> LastVersaCacheMissesValue;
  std::shared_ptr<i15n::Gauge> Pxmv2CacheHits24h;
  std::shared_ptr<i15n::Gauge> LastPxmv2CacheHitsValue;
  std::shared_ptr<i15n::Gauge> Pxmv2CacheMisses24h;
  std::shared_ptr<i15n::Gauge> LastPxmv2CacheMissesValue;
};

// The fourteen gauges under `component`: "zdx" when it is empty, and with
// "zdx_" put in front when it does not contain "zdx".
ZDXMetrics NewZDXMetrics(i15n::I15N& instrm, std::string_view component);

}  // namespace spedra::metrics
