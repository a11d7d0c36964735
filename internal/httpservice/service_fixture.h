// A front end built for a test: a persist directory of its own, captured
// log lines, a configuration record, and requests served in memory
// through ServeHTTP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/httpservice/service.h"
#include "internal/httpservice/test_util.h"
#include "internal/metrics/help_map.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/io.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"
#include "pkg/murl/url.h"

namespace spedra::httpservice::testing {

// A served response copied out as plain values, so it outlives the request and the recorder that
// Do keeps on its stack.
struct Answer {
  int code = 0;
  mhttp::Header header;
  std::string body;
};

// Joins the two with a colon before encoding: login "a" and password "b" give "Basic YTpi".
inline std::string BasicHeader(const std::string& login, const std::string& password) {
  return "Basic " + mbase64::StdEncode(login + ":" + password);
}

class ServiceFixture {
 public:
  ServiceFixture() {
    // The logger keeps writing into log through this pointer, so LogLines sees whatever a front
    // end built on this instrm logs.
    instrm = i15n::New("zoq_agent", mlog::NewTestLogger(&log), "", "", metrics::HelpMap());
    auto loaded = config::GetConfigAs(dir.path(), config::DefaultFileName(), false);
    EXPECT_TRUE(loaded);
    record = *loaded;
    record->AgentHostName = "agent.test";
  }

  // The front end over the record as it stands.
  std::shared_ptr<Standard> Build(Config cfg) {
    // Fills only what the caller left empty: Build({}) gives https on port 8443, while a cfg with
    // "http" and {8080} keeps both. Changes to record must come before this call, which makes the
    // running configuration from it.
    if (!cfg.Instrm) cfg.Instrm = instrm;
    if (cfg.PersistPath.empty()) cfg.PersistPath = dir.path();
    if (!cfg.AgentCfg) cfg.AgentCfg = std::make_shared<config::RunningConfig>(*record);
    if (cfg.Scheme.empty()) cfg.Scheme = "https";
    if (cfg.Ports.empty()) cfg.Ports = {8443};
    return NewStandardHTTPService(std::move(cfg));
  }

  static Answer Do(Standard& s, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = "",
                   const std::string& host = "agent.test:8443") {
    mhttp::Request r;
    r.method = method;
    auto url = murl::ParseRequestURI(target);
    EXPECT_TRUE(url) << target;
    if (url) r.url = *url;
    r.request_uri = target;
    r.host = host;
    r.remote_addr = "127.0.0.1:50000";
    // Add, not Set: a name given twice stays twice, in the order of the list.
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    // Measured before the next line moves the body away.
    r.content_length = static_cast<int64_t>(body.size());
    r.body = mhttp::NewStringBody(std::move(body));
    mhttp::ResponseRecorder rec;
    s.ServeHTTP(rec, r);
    return Answer{rec.Code(), rec.SentHeader(), rec.Body()};
  }

  // An empty msg gives every line that parses; otherwise the "msg" field must match exactly, so
  // "in request" does not pick up "meta in request".
  std::vector<nlohmann::json> LogLines(const std::string& msg = "") const {
    std::vector<nlohmann::json> out;
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      // A last line without a newline is still read.
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (msg.empty() || j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  TempDir dir;
  // Declared before instrm, whose logger points at it, and so destroyed after it.
  std::string log;
  std::shared_ptr<i15n::I15N> instrm;
  config::ConfigPtr record;
};

}  // namespace spedra::httpservice::testing
