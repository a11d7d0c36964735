/*
 * Sends requests straight through a Standard built in-process and compares status codes, headers
 * and bodies with tables of expected answers. Each test first settles the shared record, the
 * Config and the accounts file on disk, and only then builds the service, because the constructor
 * decides the route set once. Make covers the usual kinds of front end, while tests that vary
 * ports, hosts or accounts fill a Config themselves. The last two tests call Serve with a listener
 * that yields no connections, to check the computed service URL and the order of stop and serve.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/httpservice/service.h"
#include "internal/httpservice/service_fixture.h"
#include "internal/httpservice/standard_test_peer.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::httpservice {
namespace {

using testing::Answer;
using testing::ServiceFixture;

// The kinds of front end the agent builds.
enum Kind { kHTTP, kHTTPWithCert, kHTTPS, kHTTPSTestBuild, kHTTPSVersa, kKinds };
// Indexed by Kind, as are the code columns of the route table, so a new kind has to be inserted at
// the same position in all three.
const char* const kKindNames[kKinds] = {"http", "http with certificate", "https", "https test build",
                                        "https with Versa"};

// Adds to ServiceFixture the step from a Kind to a running configuration. The record and the
// directory belong to the test, so what one Make call leaves there is still present at the next.
class RoutesTest : public ::testing::Test, public ServiceFixture {
 protected:
  // Turns a kind into scheme, port and flags; kHTTPWithCert, for example, becomes scheme "http",
  // port 8080 and a redirect to https. The record and the accounts file must be ready before
  // Build, since registerRoutes reads VersaEnabled and asks for local accounts during
  // construction.
  std::shared_ptr<Standard> Make(Kind kind) {
    Config cfg;
    cfg.Scheme = (kind == kHTTP || kind == kHTTPWithCert) ? "http" : "https";
    cfg.Ports = {cfg.Scheme == "http" ? int64_t{8080} : int64_t{8443}};
    // Also true for the https kinds, where it changes nothing: registerRoutes looks at the flag
    // only when the scheme is http.
    cfg.RedirectHTTPToHTTPS = kind != kHTTP;
    cfg.TestBuild = kind == kHTTPSTestBuild;
    // Assigned on each call rather than only switched on, so that a service built after a Versa
    // one does not inherit the setting from the shared record.
    record->VersaEnabled = kind == kHTTPSVersa;
    // The file outlives this kind. The Versa kind, built next in the route table test, therefore
    // finds accounts too, yet gets no token routes because TestBuild is off.
    if (kind == kHTTPSTestBuild) WriteLocalAccounts(1);
    return Build(std::move(cfg));
  }
  // Creates accounts named "tester0", "tester1" and so on, all with one password, and writes them
  // to the accounts.cfg that the token tests use as well.
  void WriteLocalAccounts(int n) {
    localaccounts::Accounts accounts;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(accounts.GetOrAdd("tester" + std::to_string(i)).SetPassword("pw"));
    }
    EXPECT_TRUE(accounts.Write(mfilepath::Join({dir.path(), "accounts.cfg"})));
  }
};

// Requests each target against all five kinds. The last rows show how the fallbacks differ: PUT
// /api/config is 405 on plain http, where the path exists under other methods, but 301 on http
// with a certificate, where the path is not registered at all. HEAD /metrics stays 405 there
// because /metrics is registered on that kind too. With Versa both go to the proxy and end as 502.
TEST_F(RoutesTest, RouteTableByKindOfFrontEnd) {
  struct Row {
    std::string method;
    std::string target;
    int code[kKinds];  // http, http with certificate, https, https test build, https with Versa
  };
  // 301 on http with a certificate: the redirect to https. With Versa and no Versa URL,
  // what goes to the Versa service gets the proxy's 502, or 500 from the
  // rewriting routes that send their requests themselves; the transfer
  // routes refuse a storage link this agent never handed out (400).
  const std::vector<Row> rows = {
      {"GET", "/api/agent-health", {200, 200, 200, 200, 200}},
      {"GET", "/metrics", {200, 200, 200, 200, 200}},
      {"GET", "/debug/pprof/", {200, 200, 200, 200, 200}},
      {"GET", "/debug/pprof/cmdline", {200, 200, 200, 200, 200}},
      {"GET", "/debug/pprof/symbol", {200, 200, 200, 200, 200}},
      {"POST", "/debug/pprof/symbol", {200, 200, 200, 200, 200}},
      {"GET", "/debug/pprof/trace", {501, 501, 501, 501, 501}},
      {"GET", "/", {302, 301, 302, 302, 302}},
      {"GET", "/dashboard/", {200, 301, 200, 200, 200}},
      {"POST", "/restart", {401, 301, 401, 401, 401}},
      {"GET", "/restart", {401, 301, 401, 401, 401}},
      {"GET", "/api/config", {401, 301, 401, 401, 401}},
      {"POST", "/api/config", {401, 301, 401, 401, 401}},
      {"GET", "/api/logs", {401, 301, 401, 401, 401}},
      {"GET", "/api/accounts", {204, 301, 204, 204, 204}},
      {"GET", "/api/agent-jwt", {404, 301, 404, 401, 502}},
      {"GET", "/api/v1/projects/p1/get_token", {404, 301, 404, 400, 502}},
      {"POST", "/api/projects/p1/uploads", {404, 301, 404, 404, 500}},
      {"GET", "/agent-download-sha256/p1/abc/aHR0cA", {404, 301, 404, 404, 400}},
      {"PUT", "/agent-upload/p1/abc/aHR0cA", {404, 301, 404, 404, 400}},
      {"PUT", "/agent-upload-sha256/p1/abc/aHR0cA", {404, 301, 404, 404, 400}},
      {"GET", "/api/projects/p1/cache/source/abc", {404, 301, 404, 404, 502}},
      {"GET", "/api/projects/p1/branches/b/revisions/r/diff", {404, 301, 404, 404, 502}},
      {"POST", "/api/projects/p1/git.git/info/lfs/objects/batch", {404, 301, 404, 404, 500}},
      // Paths no route serves.
      {"GET", "/nowhere", {404, 301, 404, 404, 502}},
      {"POST", "/nowhere", {404, 301, 404, 404, 502}},
      {"DELETE", "/api/projects/p1", {404, 301, 404, 404, 502}},
      // Paths served under other methods only.
      {"PUT", "/api/config", {405, 301, 405, 405, 502}},
      {"HEAD", "/metrics", {405, 405, 405, 405, 502}},
      {"DELETE", "/api/agent-health", {405, 405, 405, 405, 502}},
  };
  // One service per kind answers all rows, so a row must not change state that a later row depends
  // on. The kinds are built one after another because Make rewrites the shared record.
  for (int k = 0; k < kKinds; ++k) {
    SCOPED_TRACE(kKindNames[k]);
    auto svc = Make(static_cast<Kind>(k));
    for (const Row& row : rows) {
      Answer a = Do(*svc, row.method, row.target);
      EXPECT_EQ(a.code, row.code[k]) << row.method << " " << row.target;
    }
  }
}

// Allow names OPTIONS although no route registers it; the router answers that method itself. The
// list is in alphabetical order, not in order of registration.
TEST_F(RoutesTest, MethodNotAllowedListsTheMethodsSorted) {
  auto svc = Make(kHTTPS);
  Answer put = Do(*svc, "PUT", "/api/config");
  EXPECT_EQ(put.code, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, OPTIONS, POST");
  EXPECT_EQ(put.body, "Method Not Allowed\n");
  Answer head = Do(*svc, "HEAD", "/metrics");
  EXPECT_EQ(head.code, 405);
  EXPECT_EQ(head.header.Get("Allow"), "GET, OPTIONS");
}

TEST_F(RoutesTest, AutomaticOptionsAndThePreflightAnswer) {
  auto svc = Make(kHTTPS);
  // Access-Control-Request-Method is what makes globalOptions treat the request as a preflight;
  // its value is not checked against the routes.
  Answer preflight = Do(*svc, "OPTIONS", "/api/config", {{"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.code, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header.Get("Allow"), "GET, OPTIONS, POST");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Methods"), "GET, OPTIONS, POST");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.header.Get("Access-Control-Max-Age"), "1728000");

  // Without that request header the answer is the same 204 with Allow, but carries no CORS
  // headers.
  Answer plain = Do(*svc, "OPTIONS", "/metrics");
  EXPECT_EQ(plain.code, 204);
  EXPECT_EQ(plain.header.Get("Allow"), "GET, OPTIONS");
  EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Methods"));

  // A path without routes: per kind of front end.
  EXPECT_EQ(Do(*svc, "OPTIONS", "/nowhere").code, 404);
  EXPECT_EQ(Do(*Make(kHTTPSVersa), "OPTIONS", "/nowhere").code, 502);  // proxied (no Versa URL here)
  // The port in the Location comes from the Host header, which is why it is 8080 and not 443.
  Answer redirected = Do(*Make(kHTTPWithCert), "OPTIONS", "/nowhere", {}, "", "agent.test:8080");
  EXPECT_EQ(redirected.code, 301);
  EXPECT_EQ(redirected.header.Get("Location"), "https://agent.test:8080/nowhere");
}

// A path that differs from a route only by case, a trailing slash, doubled slashes or dot segments
// is sent to the route's own spelling. GET gets 301, while POST gets 307 so that the client
// repeats it with the same method and body.
TEST_F(RoutesTest, NearMatchesAreRedirectedToTheRegisteredForm) {
  auto svc = Make(kHTTPS);
  struct Case {
    std::string method;
    std::string target;
    int code;
    std::string location;
  };
  // In "/api/./config/../config/" the dot segments resolve to "/api/config/" and then the slash
  // goes. The query survives the redirect, and in "/DEBUG/PPROF/Threads" only the fixed part
  // changes case: "Threads" falls under the wildcard and stays as sent.
  const std::vector<Case> cases = {
      {"GET", "/api/config/", 301, "https://agent.test:8443/api/config"},
      {"POST", "/api/config/", 307, "https://agent.test:8443/api/config"},
      {"GET", "/dashboard", 301, "https://agent.test:8443/dashboard/"},
      {"GET", "/API/Config", 301, "https://agent.test:8443/api/config"},
      {"GET", "/api//agent-health", 301, "https://agent.test:8443/api/agent-health"},
      {"GET", "/api/./config/../config/", 301, "https://agent.test:8443/api/config"},
      {"GET", "/Metrics?x=1", 301, "https://agent.test:8443/metrics?x=1"},
      {"GET", "/DEBUG/PPROF/Threads", 301, "https://agent.test:8443/debug/pprof/Threads"},
  };
  for (const Case& c : cases) {
    Answer a = Do(*svc, c.method, c.target);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.method << " " << c.target;
  }
  // GET redirects carry Go's small page; others carry none.
  Answer get = Do(*svc, "GET", "/api/config/");
  EXPECT_EQ(get.body, "<a href=\"https://agent.test:8443/api/config\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(Do(*svc, "POST", "/api/config/").body, "");
  // Methods without routes take no part; "/" is never redirected.
  EXPECT_EQ(Do(*svc, "PUT", "/restart/").code, 404);
  EXPECT_EQ(Do(*svc, "GET", "/").code, 302);
}

// The Location is relative and the body empty, since routeRoot sets the header itself instead of
// going through the redirect helper.
TEST_F(RoutesTest, RootRedirectsToTheDashboard) {
  Answer a = Do(*Make(kHTTP), "GET", "/", {}, "", "agent.test:8080");
  EXPECT_EQ(a.code, 302);
  EXPECT_EQ(a.header.Get("Location"), "/dashboard/");
  EXPECT_EQ(a.body, "");
}

TEST_F(RoutesTest, HTTPWithCertificateRedirectsAllButHealthMetricsAndProfiling) {
  struct Case {
    std::vector<int64_t> ports;
    std::string host;
    std::string target;
    std::string location;
  };
  // The host always becomes the agent's name; the port is that of the Host header if it has one.
  // Otherwise it is the first configured port, as with {8080}, or left out when 443 is among the
  // ports, as with {80, 443}. The "%20" case pins that the path is forwarded in its escaped form.
  const std::vector<Case> cases = {
      {{8080}, "anything:8080", "/api/config", "https://agent.test:8080/api/config"},
      {{8080}, "anything", "/api/config", "https://agent.test:8080/api/config"},
      {{80, 443}, "anything", "/api/config", "https://agent.test/api/config"},
      {{8080}, "anything", "/a%20b?x=1&y=2", "https://agent.test:8080/a%20b?x=1&y=2"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Scheme = "http";
    cfg.Ports = c.ports;
    cfg.RedirectHTTPToHTTPS = true;
    auto svc = Build(std::move(cfg));
    Answer a = Do(*svc, "GET", c.target, {}, "", c.host);
    EXPECT_EQ(a.code, 301) << c.target;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.host << " " << c.target;
    EXPECT_EQ(Do(*svc, "GET", "/metrics", {}, "", c.host).code, 200);
  }
}

TEST_F(RoutesTest, TokenRoutesNeedALocalAccount) {
  // The order matters: the run without a file has to come first, because the file written by the
  // second run stays in the directory.
  for (const std::string& content : {std::string(), std::string("{}")}) {
    SCOPED_TRACE(content.empty() ? "no accounts.cfg" : "empty accounts.cfg");
    if (!content.empty()) {
      std::ofstream(mfilepath::Join({dir.path(), "accounts.cfg"})) << content;
    }
    Config cfg;
    cfg.TestBuild = true;
    auto svc = Build(std::move(cfg));
    EXPECT_EQ(Do(*svc, "GET", "/api/agent-jwt").code, 404);
    EXPECT_EQ(Do(*svc, "GET", "/api/v1/projects/p/get_token").code, 404);
  }
  // A malformed file is logged and leaves the routes out.
  std::ofstream(mfilepath::Join({dir.path(), "accounts.cfg"})) << "{not json";
  Config cfg;
  cfg.TestBuild = true;
  auto svc = Build(std::move(cfg));
  EXPECT_EQ(Do(*svc, "GET", "/api/agent-jwt").code, 404);
  EXPECT_EQ(LogLines("could not load local accounts").size(), 1u);
}

// A listener that reports an address and accepts nothing until closed.
class QuietListener : public mnet::Listener {
 public:
  explicit QuietListener(std::string ip) : ip_(std::move(ip)) {}
  merrors::Result<mnet::ConnPtr> Accept() override {
    // Blocks the serving thread until Close sets the event, then reports the closed listener as an
    // error, which ends the accept loop.
    closed_.Wait();
    return merrors::Fail(mnet::ClosedError("accept"));
  }
  merrors::Status Close() override {
    closed_.Set();
    return {};
  }
  // Serve takes only the IP from this address; the port in the expected URLs comes from Config, so
  // the 1 must not show up in them.
  std::optional<mnet::Addr> Addr() const override { return mnet::Addr{"tcp", ip_, 1}; }

 private:
  std::string ip_;
  mchan::Event closed_;
};

// The host is the agent's name if set, then the last used IP, then the listener's address, with
// "::" replaced by 127.0.0.1. The port is dropped when the scheme's default is anywhere in the
// list: {8080, 80} on http gives no port, {8080} on https gives ":8080".
TEST_F(RoutesTest, ServiceURL) {
  struct Case {
    std::string scheme;
    std::vector<int64_t> ports;
    std::string last_used_ip;
    std::string agent_host_name;
    std::string listener_ip;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https", {443, 10443}, "10.0.0.5", "", "0.0.0.0", "https://10.0.0.5"},
      {"https", {8080}, "10.0.0.5", "", "0.0.0.0", "https://10.0.0.5:8080"},
      {"http", {80}, "10.0.0.5", "", "0.0.0.0", "http://10.0.0.5"},
      {"http", {8080, 80}, "", "", "0.0.0.0", "http://0.0.0.0"},
      {"http", {8080}, "", "", "::", "http://127.0.0.1:8080"},
      {"https", {8443}, "10.0.0.5", "agent.test", "::", "https://agent.test:8443"},
  };
  for (const Case& c : cases) {
    // Both values are set before Build: the name is read in the constructor, the last used IP when
    // Serve starts.
    record->LastUsedIP = c.last_used_ip;
    record->AgentHostName = c.agent_host_name;
    Config cfg;
    cfg.Scheme = c.scheme;
    cfg.Ports = c.ports;
    auto svc = Build(std::move(cfg));
    auto listener = std::make_shared<QuietListener>(c.listener_ip);
    // Serve blocks until the service is stopped, so it needs its own thread. The lambda captures
    // by reference, which is why the thread is joined before the loop body ends.
    std::thread serve([&] { EXPECT_TRUE(svc->Serve(listener)); });
    // Waits at most about a second (500 times 2 ms) for Serve to publish the URL. Serve may not
    // have created its server by then; Close still works, because Serve then sees the stop and
    // returns success.
    for (int i = 0; i < 500 && StandardTestPeer::url(*svc).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(StandardTestPeer::url(*svc), c.url);
    // Holds only for the "::" row, where the substitute address also becomes the agent's host
    // name.
    if (c.agent_host_name.empty() && c.last_used_ip.empty() && c.listener_ip == "::") {
      EXPECT_EQ(StandardTestPeer::agentHostName(*svc), "127.0.0.1");
    }
    EXPECT_TRUE(svc->Close());
    (void)listener->Close();
    serve.join();
  }
}

TEST_F(RoutesTest, StopsBeforeServeSucceedAndServeThenServesNothing) {
  auto svc = Make(kHTTPS);
  // No server exists yet, so both stops only record that the service is stopped and stop the Versa
  // tasks. Calling one after the other must succeed as well.
  EXPECT_TRUE(svc->Shutdown({}));
  EXPECT_TRUE(svc->Close());
  auto listener = std::make_shared<QuietListener>("127.0.0.1");
  EXPECT_TRUE(svc->Serve(listener));  // returns without waiting for the listener
}

}  // namespace
}  // namespace spedra::httpservice
