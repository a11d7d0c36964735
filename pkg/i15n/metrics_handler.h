// The handler of the text exposition.
//
// NewMetricsHandler gathers the registry on every scrape and answers 200
// with the text format, gzip-compressed when the scrape accepts gzip. It
// counts its own scrapes by status code
// (promhttp_metric_handler_requests_total{code}) and the scrapes in
// progress (promhttp_metric_handler_requests_in_flight) on the same
// registry. It knows nothing of HTTP: the HTTP front end adapts it to a
// route (mhttp::NewMetricsHTTPHandler), the uploader and the tests scrape
// it in memory (ScrapeMetrics). Safe for concurrent scrapes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/i15n/registry.h"
#include "pkg/merrors/error.h"

namespace spedra::i15n {

// Where one scrape's answer goes; used by one scrape at a time.
class MetricsResponseWriter {
 public:
  virtual ~MetricsResponseWriter() = default;
  // Called once per scrape. An empty content_encoding means none.
  virtual void Respond(int status, std::string_view content_type, std::string_view content_encoding,
                       std::string_view body) = 0;
};

class MetricsHandler {
 public:
  virtual ~MetricsHandler() = default;
  // One scrape. `accept_encoding` is the requester's Accept-Encoding (the
  // values of several header lines joined by commas; empty when none).
  virtual void ServeMetrics(std::string_view accept_encoding, MetricsResponseWriter& w) = 0;
};

std::shared_ptr<MetricsHandler> NewMetricsHandler(std::shared_ptr<Registry> registry);

// Whether an Accept-Encoding value lists gzip.
bool AcceptsGzip(std::string_view accept_encoding);

// gzip (RFC 1952) of `data`.
merrors::Result<std::string> Gzip(std::string_view data);
// The whole content of a gzip stream; with `max_size`, content beyond that
// many bytes fails ("gzip: content larger than N bytes") instead of
// growing without bound.
merrors::Result<std::string> Gunzip(std::string_view data, std::optional<size_t> max_size = std::nullopt);

}  // namespace spedra::i15n
