/*
 * Fills a ZDXMetrics by asking the instrumentation for one gauge per field, all under a single
 * component name that is settled first.
 */
#include "internal/metrics/zdx_metrics.h"

#include <string>

namespace spedra::metrics {

ZDXMetrics NewZDXMetrics(i15n::I15N& instrm, std::string_view component) {
  std::string c(component);
  // The test is for "zdx" anywhere in the name, so "my_zdx" is kept while "cache" becomes
  // "zdx_cache".
  if (c.empty()) {
    c = "zdx";
  } else if (c.find("zdx") == std::string::npos) {
    c = "zdx_" + c;
  }
  // A changed name string asks for a different gauge, so the figure kept under the old name is no
  // longer picked up.
  auto g = [&](std::string_view name) { return instrm.Gauge(c, name); };
  ZDXMetrics m;
  m.LastZDXMetricTimestamp = g("last_zdx_metric_ts");
  m.BandwidthSaved24h = g("bandwidth_saved_24h");
  m.TimeSaved24h = g("time_saved_24h");
  m.LastDownstreamCachedBytesValue = g("last_downstream_cached_bytes_value");
  m.LastTimeSavedValue = g("last_time_saved_value");
  m.NumEditors24h = g("num_editors_24h");
  m.VersaCacheHits24h = g("versa_cache_hits_24h");
  m.LastVersaCacheHitsValue = g("last_versa_cache_hits_value");
  m.VersaCacheMisses24h = g("versa_cache_misses_24h");
  m.LastVersaCacheMissesValue = g("last_versa_cache_misses_value");
  m.Pxmv2CacheHits24h = g("pxmv2_cache_hits_24h");
  m.LastPxmv2CacheHitsValue = g("last_pxmv2_cache_hits_value");
  m.Pxmv2CacheMisses24h = g("pxmv2_cache_misses_24h");
  m.LastPxmv2CacheMissesValue = g("last_pxmv2_cache_misses_value");
  return m;
}

}  // namespace spedra::metrics
