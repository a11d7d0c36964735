/*
 * Drives whole requests through a front end in memory and then checks the traces they leave: byte
 * counters, request counters by code and method, log lines, answer headers and recorded sightings.
 * Each test builds a front end with Build, sends requests with Do and reads the results from the
 * shared instrm and log. Where a built-in route is not enough, StandardTestPeer adds a handler
 * that sets marks in RequestState or writes a chosen answer. Routes and the identity stub go in
 * before the first request.
 */
#include "internal/httpservice/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/httpservice/service_fixture.h"
#include "internal/httpservice/standard_test_peer.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/uniform.h"
#include "product.h"
#include "tests/httpfakes/fake_core.h"

namespace spedra::httpservice {
namespace {

using testing::Answer;
using testing::ServiceFixture;

// GoogleTest makes a new object for each test, so each has its own log, persist directory and
// instrm, and expected counts can be written as absolute numbers.
class ServeHTTPTest : public ::testing::Test, public ServiceFixture {
 protected:
  double Count(const char* component, const char* name) { return instrm->Counter(component, name)->Read(); }
  // Reads one member of a labelled family. The code is text, as in "404", and both labels are
  // needed to name the counter.
  double Requests(const char* component, const char* family, const std::string& code, const std::string& method) {
    return instrm->Counters(component, family, {"code", "method"})
        ->Counter({{"code", code}, {"method", method}})
        ->Read();
  }
};

// Marks count when a handler sets them in RequestState. Sent by a caller as headers, they must
// change nothing: the 404 stays in the downstream and "in" meters and its log line has no
// from_cache.
TEST_F(ServeHTTPTest, ForgedMarksCountAsAnOrdinaryRequest) {
  auto svc = Build({});
  Answer a = Do(*svc, "GET", "/nowhere", {{"X-ZOQA-Stream", "meta"}, {"X-ZOQA-Cached", "cached"}});
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(Count("downstream", "bytes_out"), 19);  // "404 page not found\n"
  EXPECT_EQ(Count("meta", "bytes_out"), 0);
  EXPECT_EQ(Count("downstream", "cached_bytes_out"), 0);
  EXPECT_EQ(Requests("in", "requests", "404", "GET"), 1);
  EXPECT_EQ(Requests("meta", "in_requests", "404", "GET"), 0);
  auto lines = LogLines("in request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("from_cache"));
  EXPECT_EQ(lines[0]["request_header"].dump().find("ZOQA"), std::string::npos);
}

// The counterpart of the test above: an answer of the agent itself goes to the meta counters and
// the meta log line, and adds nothing to downstream.
TEST_F(ServeHTTPTest, TheAgentsOwnAnswersCountAsMeta) {
  auto svc = Build({});
  Answer a = Do(*svc, "GET", "/api/agent-health");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(Count("meta", "bytes_out"), static_cast<double>(a.body.size()));
  EXPECT_EQ(Count("downstream", "bytes_out"), 0);
  EXPECT_EQ(Requests("meta", "in_requests", "200", "GET"), 1);
  EXPECT_EQ(LogLines("meta in request").size(), 1u);
}

// One front end serves two marked requests, so the second set of numbers builds on the first. The
// handlers set their marks after writing the answer, which shows that metering reads them once the
// handler is done.
TEST_F(ServeHTTPTest, ProxiedAndCachedAnswersAreMeteredByTheirMarks) {
  auto svc = Build({});
  ASSERT_TRUE(StandardTestPeer::AddRoute(*svc, "PUT", "/tapped",
                                         [](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
                                           (void)mhttp::ReadAll(*r.body);
                                           (void)w.Write(std::string(1000, 'x'));
                                           // Proxied makes both sides count: the 100 bytes
                                           // received also went upstream, and the 1000 bytes
                                           // answered also came from there.
                                           st.stream = kStreamProxied;
                                           st.cached = kCachedMark;
                                         }));
  ASSERT_TRUE(StandardTestPeer::AddRoute(*svc, "PUT", "/served",
                                         [](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
                                           (void)mhttp::ReadAll(*r.body);
                                           (void)w.Write(std::string(30, 'y'));
                                           // Cached without a stream mark: the answer adds to the
                                           // cached bytes but is logged as an ordinary "in
                                           // request".
                                           st.cached = kCachedMark;
                                         }));
  Do(*svc, "PUT", "/tapped", {}, std::string(100, 'b'));
  EXPECT_EQ(Count("downstream", "bytes_in"), 100);
  EXPECT_EQ(Count("upstream", "bytes_out"), 100);
  EXPECT_EQ(Count("upstream", "bytes_in"), 1000);
  EXPECT_EQ(Count("downstream", "bytes_out"), 1000);
  EXPECT_EQ(Count("downstream", "cached_bytes_out"), 1000);
  EXPECT_EQ(instrm->Throughput("upstream", "bytes_in_persec")->Read().count, 1000u);
  EXPECT_EQ(Requests("proxied", "requests", "200", "PUT"), 1);
  auto proxied = LogLines("proxied request");
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0]["from_cache"], true);
  EXPECT_EQ(proxied[0]["bytes_in"], 100);
  EXPECT_EQ(proxied[0]["bytes_out"], 1000);

  Do(*svc, "PUT", "/served", {}, std::string(7, 'b'));
  // Totals of both requests: 100 + 7 bytes in, and below 1000 + 30 bytes answered from the cache.
  EXPECT_EQ(Count("downstream", "bytes_in"), 107);
  EXPECT_EQ(Count("upstream", "bytes_out"), 100);  // not proxied: nothing went upstream
  EXPECT_EQ(Count("downstream", "cached_bytes_out"), 1030);
  auto in = LogLines("in request");
  // One line only, since the first request was logged as "proxied request".
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["from_cache"], true);
}

// Neither record names an Instrm, so Build gives both front ends the fixture's one. The sizes of
// the two answers must then add up in a single counter, and the request count must reach 2.
TEST_F(ServeHTTPTest, BothFrontEndsAddIntoTheSameMeters) {
  Config http_cfg;
  http_cfg.Scheme = "http";
  http_cfg.Ports = {8080};
  auto http = Build(std::move(http_cfg));
  auto https = Build({});
  Answer a = Do(*http, "GET", "/api/agent-health");
  Answer b = Do(*https, "GET", "/api/agent-health");
  EXPECT_EQ(Count("meta", "bytes_out"), static_cast<double>(a.body.size() + b.body.size()));
  EXPECT_EQ(Requests("meta", "in_requests", "200", "GET"), 2);
}

TEST_F(ServeHTTPTest, RequestIDAndVersionHeader) {
  Config cfg;
  cfg.DefaultClient =
      mhttp::NewClient(mhttp::ContextWithUniform(mhttp::Context(), mhttp::AgentUniform()), std::nullopt);
  auto svc = Build(std::move(cfg));
  Answer fresh = Do(*svc, "GET", "/api/agent-health");
  // A generated id is not known beforehand, so its length is checked; an id that the caller sends
  // must come back unchanged, as below.
  EXPECT_EQ(fresh.header.Get("X-Request-Id").size(), 36u);
  EXPECT_EQ(fresh.header.Get("X-Orvane-Spedra"), Version);
  Answer kept = Do(*svc, "GET", "/api/agent-health", {{"X-Request-Id", "from-the-editor"}});
  EXPECT_EQ(kept.header.Get("X-Request-Id"), "from-the-editor");
}

// Follows one identity through a request: resolved from a background context, handed to the
// uploader, and still present in the context that the route's handler sees.
TEST_F(ServeHTTPTest, IdentityIsResolvedOnceAndRecorded) {
  struct Recorder : public UsersUploader {
    void RecordAuthInfo(const std::string& remote, const std::string& forwarded, const auth::Info& info) override {
      std::lock_guard lock(mu);
      calls.push_back(remote + "|" + forwarded + "|" + info.OrgID);
    }
    std::mutex mu;
    std::vector<std::string> calls;
  };
  auto recorder = std::make_shared<Recorder>();
  Config cfg;
  cfg.UsersUploader = recorder;
  auto svc = Build(std::move(cfg));
  int parses = 0;
  StandardTestPeer::SetParseReqAuthInfo(
      *svc, [&parses](const mhttp::Request& r, const mhttp::Context& ctx, const auth::PublicKey& key,
                      const config::Config& c, mhttp::Client* client) {
        // Only a call with a background context counts as a parse. The result carries a value, and
        // a context that is no longer background is passed on as it came, so a repeated resolve
        // with the kept context leaves the count at 1, while one starting afresh would raise it to
        // 2.
        if (ctx.IsBackground()) ++parses;
        (void)key;
        (void)c;
        (void)client;
        (void)r;
        auth::ReqAuthResult out;
        out.context = ctx.IsBackground() ? ctx.WithValue("test/parsed", true) : ctx;
        out.info.OrgID = "org-7";
        return out;
      });
  ASSERT_TRUE(StandardTestPeer::AddRoute(*svc, "GET", "/who",
                                         [](mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState& st) {
                                           // The identity travels with the request's state.
                                           (void)w.Write(st.context.ValueAs<bool>("test/parsed") ? "kept" : "lost");
                                         }));
  Answer a = Do(*svc, "GET", "/who", {{"X-Forwarded-For", "10.1.1.1"}, {"X-Forwarded-For", "10.2.2.2"}});
  EXPECT_EQ(a.body, "kept");
  EXPECT_EQ(parses, 1);
  ASSERT_EQ(recorder->calls.size(), 1u);
  // Of the two X-Forwarded-For values, the first is the one recorded.
  EXPECT_EQ(recorder->calls[0], "127.0.0.1:50000|10.1.1.1|org-7");
}

// The sighting of a bearer token names its organisation only when the core
// service validated the token.
TEST_F(ServeHTTPTest, ABearerTokenCarriesTheOrganisationOnlyOnceValidated) {
  struct Recorder : public UsersUploader {
    void RecordAuthInfo(const std::string&, const std::string&, const auth::Info& info) override {
      std::lock_guard lock(mu);
      orgs.push_back(info.OrgID);
    }
    std::mutex mu;
    std::vector<std::string> orgs;
  };
  httpfakes::FakeCore core("/v1/core/", 403, "60");
  // Set before Build, which makes the running configuration from the record.
  record->CoreURL = core.CoreURL();
  record->OrgID = "org-9";
  auto recorder = std::make_shared<Recorder>();
  Config cfg;
  cfg.UsersUploader = recorder;
  cfg.DefaultClient = mhttp::NewClient(mhttp::Context(), std::nullopt);
  auto svc = Build(std::move(cfg));
  struct Case {
    std::string authorization;
    std::string expires_in;  // the core service's answer header
    std::string org;
  } cases[] = {
      {"Bearer good", "60", "org-9"},
      {"Bearer good", "", ""},      // validated without an expiry: no valid answer
      {"Bearer good", "soon", ""},  // an expiry that is no number
      {"Bearer refused", "60", ""},
  };
  for (const auto& c : cases) {
    // The fake's expiry header changes between requests to the same front end, so each case has to
    // be judged by its own answer and not by an earlier one with the same token.
    core.SetExpiresIn(c.expires_in);
    Do(*svc, "GET", "/api/agent-health", {{"Authorization", c.authorization}});
  }
  std::lock_guard lock(recorder->mu);
  // One sighting per request, also for a refused token. The ASSERT stops the test before the loop
  // could index past the end, and the order of requests ties orgs[i] to cases[i].
  ASSERT_EQ(recorder->orgs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recorder->orgs[i], cases[i].org) << cases[i].authorization << " / " << cases[i].expires_in;
  }
}

// One handler writes a body without calling WriteHeader, the other does nothing at all. Both have
// to be counted and logged with the status HTTP implies, 200, and not with 0.
TEST_F(ServeHTTPTest, AnAnswerWithoutExplicitStatusIsLoggedAs200) {
  auto svc = Build({});
  ASSERT_TRUE(StandardTestPeer::AddRoute(
      *svc, "GET", "/implicit",
      [](mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState&) { (void)w.Write("body"); }));
  ASSERT_TRUE(StandardTestPeer::AddRoute(*svc, "GET", "/silent",
                                         [](mhttp::HTTPResponseWriter&, mhttp::Request&, RequestState&) {}));
  Do(*svc, "GET", "/implicit");
  Do(*svc, "GET", "/silent");
  EXPECT_EQ(Requests("in", "requests", "200", "GET"), 2);
  for (const auto& line : LogLines("in request")) EXPECT_EQ(line["status"], 200);
}

// Credentials arrive in the request headers and leave in the answer's headers; both sets are
// logged, so both need masking.
TEST_F(ServeHTTPTest, ExchangeLogsMaskCredentialsBothWays) {
  auto svc = Build({});
  ASSERT_TRUE(StandardTestPeer::AddRoute(*svc, "GET", "/creds",
                                         [](mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState&) {
                                           w.Header().Set("Set-Cookie", "session=answer-secret");
                                           w.Header().Set("X-Agent-Jwt", "jwt-secret");
                                           w.WriteHeader(200);
                                         }));
  Do(*svc, "GET", "/creds",
     {{"Authorization", "Token request-secret"}, {"Cookie", "c=cookie-secret"}, {"X-Agent-Jwt", "other-secret"}});
  // Searches the whole log text, not just the request line, so that a secret in another message or
  // at another level fails too.
  for (const char* secret : {"request-secret", "cookie-secret", "other-secret", "answer-secret", "jwt-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  auto lines = LogLines("in request");
  ASSERT_EQ(lines.size(), 1u);
  // The header names stay in the log with their values replaced, so a reader still sees that a
  // credential was present.
  EXPECT_EQ(lines[0]["request_header"]["Authorization"], "NO-SIR");
  EXPECT_EQ(lines[0]["response_header"]["Set-Cookie"], "NO-SIR");
}

}  // namespace
}  // namespace spedra::httpservice
