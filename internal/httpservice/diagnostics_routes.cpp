/*
 * Answers the agent's health, metrics and profiling requests. Health builds its small JSON body by
 * hand from the start time and load callback fixed at construction, while the other routes hand
 * the request to mhttp. Each handler also tags the request state as kStreamMeta.
 */
#include "internal/httpservice/diagnostics_routes.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/mhttp/answers.h"
#include "pkg/mhttp/instrumented.h"
#include "pkg/mhttp/pprof.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtime/duration.h"
#include "product.h"

namespace spedra::httpservice {

DiagnosticsRoutes::DiagnosticsRoutes(std::function<int64_t()> cpu_metrics, i15n::I15N& instrm)
    : cpuMetrics_(std::move(cpu_metrics)),
      upTime_(std::chrono::steady_clock::now()),
      metricsHandler_(mhttp::NewMetricsHTTPHandler(instrm.MetricsHTTPHandler())) {}

void DiagnosticsRoutes::routeHealth(mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState& st) {
  const auto up = std::chrono::steady_clock::now() - upTime_;
  // Calling an empty std::function throws, so an unset callback is tested first and reported as 0.
  const int64_t load = cpuMetrics_ ? cpuMetrics_() : 0;
  std::string body = "{\"version\":";
  mtext::AppendJSONString(body, Version);
  body += ",\"up\":";
  mtext::AppendJSONString(body, mtime::Duration(up).String());
  // In the format string "}}" stands for one literal brace, so a load of 7 appends ,"load":7} and
  // closes the object.
  body += fmt::format(",\"load\":{}}}", load);
  // The dashboard polls this route on another port while the agent restarts.
  w.Header().Set("Access-Control-Allow-Origin", "*");
  mhttp::WriteJSON(w, 200, body);
  st.stream = kStreamMeta;
}

void DiagnosticsRoutes::routeMetrics(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  // Set before the handler runs, since headers have to precede the body it writes.
  w.Header().Set("Cache-Control", "no-cache");
  metricsHandler_->ServeHTTP(w, r);
  st.stream = kStreamMeta;
}

void DiagnosticsRoutes::RouteDebugPProf(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  st.stream = kStreamMeta;
  mhttp::RouteDebugPProf(w, r, st.params);
}

void DiagnosticsRoutes::routeDebugPProfSymbol(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  st.stream = kStreamMeta;
  mhttp::RouteDebugPProfSymbol(w, r);
}

}  // namespace spedra::httpservice
