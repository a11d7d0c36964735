/*
 * Answers metric scrapes from a registry and provides the gzip helpers for that. A scrape renders
 * the gathered registry into one text body, compresses it if the requester lists gzip, and hands
 * the writer a finished answer, so the status is settled before anything is sent. The handler's
 * request counter and in-flight gauge are registered in that same registry, or taken from it if
 * already there. Gunzip reverses Gzip, with an optional limit on the result.
 */
#include "pkg/i15n/metrics_handler.h"

#include <zlib.h>

#include "pkg/i15n/text_format.h"

namespace spedra::i15n {
namespace {

class StandardMetricsHandler : public MetricsHandler {
 public:
  explicit StandardMetricsHandler(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {
    requests_ = std::make_shared<CounterVecMetric>("promhttp_metric_handler_requests_total",
                                                   "Total number of scrapes by HTTP status code.",
                                                   std::vector<std::string>{"code"});
    in_flight_ = std::make_shared<GaugeMetric>("promhttp_metric_handler_requests_in_flight",
                                               "Current number of scrapes being served.");
    // Asks for these codes up front, before any scrape has ended with one of them.
    for (const char* code : {"200", "500", "503"}) requests_->WithValues({code});
    // A second handler on the same registry shares the first one's counts.
    if (!registry_->Register(requests_)) {
      // If the name is taken by a metric of another kind, the cast gives null and the handler
      // keeps counting on its own object, which the registry refused.
      if (auto c =
              std::dynamic_pointer_cast<CounterVecMetric>(registry_->Find("promhttp_metric_handler_requests_total"))) {
        requests_ = c;
      }
    }
    if (!registry_->Register(in_flight_)) {
      if (auto g =
              std::dynamic_pointer_cast<GaugeMetric>(registry_->Find("promhttp_metric_handler_requests_in_flight"))) {
        in_flight_ = g;
      }
    }
  }

  void ServeMetrics(std::string_view accept_encoding, MetricsResponseWriter& w) override {
    // Raised before the registry is gathered, so a scrape counts itself as in flight; its status
    // is counted only afterwards and first shows in a later scrape.
    in_flight_->Add(1);
    int status = Serve(accept_encoding, w);
    in_flight_->Add(-1);
    requests_->WithValues({std::to_string(status)})->Add(1);
  }

 private:
  int Serve(std::string_view accept_encoding, MetricsResponseWriter& w) {
    std::string body = WriteText(registry_->Gather());
    if (AcceptsGzip(accept_encoding)) {
      auto gz = Gzip(body);
      if (!gz) {
        w.Respond(500, "text/plain; charset=utf-8", "",
                  "An error has occurred while serving metrics:\n\n" + gz.error().Message() + "\n");
        return 500;
      }
      w.Respond(200, kTextContentType, "gzip", *gz);
      return 200;
    }
    w.Respond(200, kTextContentType, "", body);
    return 200;
  }

  // Set in the constructor and not reassigned later, so concurrent scrapes share only the objects
  // these point to.
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CounterVecMetric> requests_;
  std::shared_ptr<GaugeMetric> in_flight_;
};

}  // namespace

std::shared_ptr<MetricsHandler> NewMetricsHandler(std::shared_ptr<Registry> registry) {
  return std::make_shared<StandardMetricsHandler>(std::move(registry));
}

bool AcceptsGzip(std::string_view accept_encoding) {
  size_t pos = 0;
  // With "br, gzip" the first pass sees "br" and moves pos to 3, the second trims " gzip" to a
  // match. The last part sets pos to size + 1, which ends the loop; an empty value gets one pass
  // and gives false.
  while (pos <= accept_encoding.size()) {
    size_t comma = accept_encoding.find(',', pos);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    std::string_view part = accept_encoding.substr(pos, comma - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == "gzip" || part.substr(0, 5) == "gzip;") return true;
    pos = comma + 1;
  }
  return false;
}

merrors::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 are the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return merrors::Failf("gzip: cannot start compression");
  }
  std::string out;
  // The buffer must hold the whole result, because deflate is called just once, with Z_FINISH;
  // anything but Z_STREAM_END then counts as failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return merrors::Failf("gzip: compression failed ({})", rc);
  out.resize(n);
  return out;
}

merrors::Result<std::string> Gunzip(std::string_view data, std::optional<size_t> max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return merrors::Failf("gzip: cannot start decompression");
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Checked after each chunk of at most 64 KiB, so the output passes the limit by no more than
    // one chunk before the call fails.
    if (max_size && out.size() > *max_size) {
      inflateEnd(&zs);
      return merrors::Failf("gzip: content larger than {} bytes", *max_size);
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Input that stops early makes inflate run out of progress without reaching Z_STREAM_END, so cut
  // and empty data both end here.
  if (rc != Z_STREAM_END) return merrors::Failf("gzip: invalid or truncated data");
  return out;
}

}  // namespace spedra::i15n
