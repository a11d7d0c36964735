// DiagnosticsRoutes: the routes both front ends serve without a login:
// GET /api/agent-health (version, up time and CPU load), GET /metrics (the
// Prometheus exposition) and the profiling pages under /debug/pprof/ with
// the symbol lookup's POST (pkg/mhttp/pprof.h). Every answer is marked as
// the agent's own ("meta").
//
// Thread safety: the handlers may run on any number of request threads at
// once; the group is fixed after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/httpservice/request_state.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::httpservice {

class DiagnosticsRoutes {
 public:
  // `cpu_metrics` gives the process's CPU load in whole percent (unset: 0).
  DiagnosticsRoutes(std::function<int64_t()> cpu_metrics, i15n::I15N& instrm);

  void routeHealth(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeMetrics(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void RouteDebugPProf(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeDebugPProfSymbol(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

 private:
  const std::function<int64_t()> cpuMetrics_;
  // The health route reports the time since then.
  const std::chrono::steady_clock::time_point upTime_;
  const std::shared_ptr<mhttp::Handler> metricsHandler_;
};

}  // namespace spedra::httpservice
