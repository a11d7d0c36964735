// The HTTP handler of the text exposition.
//
// NewMetricsHandler gathers the registry on every request and answers 200
// with the text format, gzip-compressed when the request accepts gzip. It
// counts its own scrapes by status code
// (promhttp_metric_handler_requests_total{code}) and the scrapes in
// progress (promhttp_metric_handler_requests_in_flight) on the same
// registry. It depends on no server library: a route passes its
// HTTPResponseWriter, the uploader a ResponseRecorder. Safe for
// concurrent requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/i15n/registry.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::i15n {

std::shared_ptr<mhttp::Handler> NewMetricsHandler(std::shared_ptr<Registry> registry);

// gzip (RFC 1952) of `data`.
merrors::Result<std::string> Gzip(std::string_view data);
// The whole content of a gzip stream.
merrors::Result<std::string> Gunzip(std::string_view data);

}  // namespace spedra::i15n
