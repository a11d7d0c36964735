/*
 * Checks the logger and the metrics route through what a scrape would show, not through internal
 * counters. Each test builds its own instrumentation handle, drives requests into recorders, then
 * reads the exposition back as parsed families or as text.
 */
#include "pkg/mhttp/instrumented.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/i15n/test_util.h"
#include "pkg/i15n/text_format.h"

namespace spedra::mhttp {
namespace {

using i15n::testing::CapturedLog;

// Scrapes the handle, parses the text and indexes the families by full name. A parse failure is
// recorded as a test failure and yields an empty map, so callers check count before they look
// inside.
std::map<std::string, i15n::MetricFamily> Served(i15n::I15N& i) {
  auto parsed = i15n::ParseText(i15n::ScrapeMetrics(*i.MetricsHTTPHandler()).body);
  EXPECT_TRUE(parsed) << parsed.error().Message();
  std::map<std::string, i15n::MetricFamily> out;
  if (parsed) {
    for (auto& f : *parsed) out[f.name] = f;
  }
  return out;
}

TEST(InstrumentedTest, HTTPLoggerNamesAndCounts) {
  CapturedLog log;
  // The description is keyed by component and then family, so "out_requests" under "meta" supplies
  // the help text expected below.
  auto i = i15n::New("zoq_agent", log.logger, "test", "", {{"meta", {{"out_requests", "Requests out."}}}});
  auto meta_out = HTTPLogger(*i, "meta", "out");
  auto in = HTTPLogger(*i, "in", "");
  Request req;
  req.method = "GET";
  Response resp;
  resp.status_code = 200;
  meta_out->LogFromClient(req, resp, {}, {}, std::nullopt);
  // A second logger with the same component and name must count into the same family, hence one
  // sample with value 2 further down.
  HTTPLogger(*i, "meta", "out")->LogFromClient(req, resp, {}, {}, std::nullopt);
  ResponseRecorder rec;
  req.method = "PUT";
  in->LogFromServer(rec, req, 503, {}, {}, std::nullopt);

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["msg"], "meta out request");
  EXPECT_EQ(lines[1]["msg"], "meta out request");
  EXPECT_EQ(lines[2]["msg"], "in request");
  EXPECT_EQ(lines[2]["level"], "error");

  auto served = Served(*i);
  ASSERT_TRUE(served.count("zoq_agent_meta_out_requests"));
  const auto& m = served["zoq_agent_meta_out_requests"];
  EXPECT_EQ(m.type, i15n::MetricType::kCounter);
  EXPECT_EQ(m.help, "Requests out.");
  ASSERT_EQ(m.samples.size(), 1u);
  EXPECT_EQ(m.samples[0].labels, (std::vector<i15n::LabelPair>{{"code", "200"}, {"method", "GET"}}));
  EXPECT_EQ(m.samples[0].value, 2);
  ASSERT_TRUE(served.count("zoq_agent_in_requests"));
  EXPECT_EQ(served["zoq_agent_in_requests"].samples[0].labels,
            (std::vector<i15n::LabelPair>{{"code", "503"}, {"method", "PUT"}}));
}

TEST(InstrumentedTest, MetricsRouteServesTheExpositionAndHonoursAcceptEncoding) {
  CapturedLog log;
  auto i = i15n::New("zoq_agent", log.logger, "test", "", {});
  i->Counter("cache", "hits")->Add(42);
  auto route = NewMetricsHTTPHandler(i->MetricsHTTPHandler());
  struct Case {
    std::vector<std::string> accept;
    std::string encoding;
  };
  // The third row needs the repeated header values to be joined, since gzip is only in the second.
  // The last row has blanks and a quality value around the name.
  const Case cases[] = {{{}, ""}, {{"deflate"}, ""}, {{"deflate", "gzip"}, "gzip"}, {{" br ,gzip;q=0.5"}, "gzip"}};
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    req.url.path = "/metrics";
    if (!c.accept.empty()) req.header.SetValues("Accept-Encoding", c.accept);
    ResponseRecorder rec;
    route->ServeHTTP(rec, req);
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(rec.SentHeader().Get("Content-Encoding"), c.encoding);
    // Gunzip returns a Result, so the plain body is wrapped in one to give both branches the same
    // type.
    auto text = c.encoding.empty() ? merrors::Result<std::string>(rec.Body()) : i15n::Gunzip(rec.Body());
    ASSERT_TRUE(text);
    // The newline in front ties the match to the start of a line, so comment lines naming the
    // metric do not count.
    EXPECT_NE(text->find("\nzoq_agent_cache_hits 42\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace spedra::mhttp
