/*
 * Connects the HTTP types with the instrumentation handle in both directions. One function builds
 * an exchange logger whose counting function increments a labelled counter; the other wraps a
 * metrics handler as an HTTP handler. Per request, that handler gathers the accepted encodings and
 * passes a small adapter through which the metrics code answers.
 */
#include "pkg/mhttp/instrumented.h"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace spedra::mhttp {
namespace {

class MetricsRoute : public Handler {
 public:
  explicit MetricsRoute(std::shared_ptr<i15n::MetricsHandler> metrics) : metrics_(std::move(metrics)) {}

  void ServeHTTP(HTTPResponseWriter& w, Request& r) override {
    // Translates the metrics handler's single Respond call into header, status and body. It holds
    // only a reference to w and lives no longer than this call.
    class Writer : public i15n::MetricsResponseWriter {
     public:
      explicit Writer(HTTPResponseWriter& w) : w_(w) {}
      void Respond(int status, std::string_view content_type, std::string_view content_encoding,
                   std::string_view body) override {
        // Headers are set before WriteHeader, which sends them; later changes would not reach the
        // requester.
        w_.Header().Set("Content-Type", content_type);
        if (!content_encoding.empty()) w_.Header().Set("Content-Encoding", content_encoding);
        w_.WriteHeader(status);
        // A requester that went away ends the scrape; the write error is
        // the server's to see, and nothing is left to tell the requester.
        (void)w_.Write(body);
      }

     private:
      HTTPResponseWriter& w_;
    } writer(w);
    std::string accept;
    // The header may be repeated, so its values are joined into one list: "deflate" and "gzip"
    // become "deflate,gzip".
    for (const std::string& value : r.header.Values("Accept-Encoding")) {
      if (!accept.empty()) accept += ',';
      accept += value;
    }
    metrics_->ServeMetrics(accept, writer);
  }

 private:
  const std::shared_ptr<i15n::MetricsHandler> metrics_;
};

}  // namespace

std::shared_ptr<Logger> HTTPLogger(i15n::I15N& instrumentation, std::string_view component, std::string_view name) {
  std::string message =
      name.empty() ? fmt::format("{} request", component) : fmt::format("{} {} request", component, name);
  std::string family = name.empty() ? "requests" : fmt::format("{}_requests", name);
  std::shared_ptr<i15n::Counters> requests = instrumentation.Counters(component, family, {"code", "method"});
  // The lambda holds its own shared pointer, so the counter family lives as long as the logger
  // does.
  return NewLogger(instrumentation.Logger(), std::move(message), [requests](int status, std::string_view method) {
    requests->Counter({{"code", std::to_string(status)}, {"method", std::string(method)}})->Add(1);
  });
}

std::shared_ptr<Handler> NewMetricsHTTPHandler(std::shared_ptr<i15n::MetricsHandler> metrics) {
  return std::make_shared<MetricsRoute>(std::move(metrics));
}

}  // namespace spedra::mhttp
