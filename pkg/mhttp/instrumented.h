// The HTTP faces of the instrumentation handle.
//
// i15n::I15N knows nothing of HTTP (so that every component may use it
// without the HTTP client's libraries). What the HTTP side needs of it is
// built here:
//
//   auto log = mhttp::HTTPLogger(*instrm, "meta", "out");    // exchange log
//   router.Get("/metrics", mhttp::NewMetricsHTTPHandler(instrm->MetricsHTTPHandler()));
//
// Both results may be shared by any number of threads.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/i15n/instrumentation.h"
#include "pkg/i15n/metrics_handler.h"
#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::mhttp {

// The exchange logger of `component` and `name`: its lines read
// "<component> <name> request" ("<component> request" for an empty name),
// and each line counts into the counter family <name>_requests (or
// requests) of the component, labelled "code" and "method".
std::shared_ptr<Logger> HTTPLogger(i15n::I15N& instrumentation, std::string_view component, std::string_view name);

// Serves the metrics handler's exposition to HTTP requests, passing on the
// request's Accept-Encoding.
std::shared_ptr<Handler> NewMetricsHTTPHandler(std::shared_ptr<i15n::MetricsHandler> metrics);

}  // namespace spedra::mhttp
