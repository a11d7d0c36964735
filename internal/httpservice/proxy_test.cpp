/*
 * Tests the Versa proxy at two levels: rewriteRequest alone on requests built by hand, and the
 * full path from a raw socket client through the running service to a fake upstream and back. In
 * the full tests the upstream gets its handlers and is started before the fixture is built,
 * because the fixture needs its URL. What the upstream recorded then shows what really went out
 * and how often. Handlers run on the upstream's threads, so the state they share with a test is
 * atomic, locked or an event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpservice/proxy_fixture.h"
#include "internal/httpservice/upstream.h"
#include "pkg/mchan/chan.h"
#include "pkg/mhttp/client_proxy.h"
#include "tests/cloudfake/env.h"
#include "tests/httpfakes/fake_upstream.h"

namespace spedra::httpservice {
namespace {

using httpfakes::FakeUpstream;
using testing::ProxyFixture;
using testing::RawClient;

// Base and request paths meet with exactly one "/", whether or not the base ends in one. The
// base's query comes first, joined by "&" only when both sides have one. An escaped "%2F" must
// stay escaped, since decoding it would add a path segment.
TEST(RewriteRequest, JoinsPathsAndQueries) {
  struct Case {
    std::string base;
    std::string request;
    std::string want;  // request URI as it goes upstream
  } cases[] = {
      {"http://up.test", "/x/y", "/x/y"},
      {"http://up.test/", "/x", "/x"},
      {"http://up.test/base", "/x", "/base/x"},
      {"http://up.test/base/", "/x", "/base/x"},
      {"http://up.test/base?k=v", "/x?a=b", "/base/x?k=v&a=b"},
      {"http://up.test/base?k=v", "/x", "/base/x?k=v"},
      {"http://up.test/base", "/x?a=b", "/base/x?a=b"},
      {"http://up.test/b%2Fc", "/x%2Fy", "/b%2Fc/x%2Fy"},
  };
  for (const auto& c : cases) {
    auto target = murl::ParseURL(c.base);
    ASSERT_TRUE(target);
    mhttp::Request in;
    auto u = murl::ParseRequestURI(c.request);
    ASSERT_TRUE(u);
    in.url = *u;
    // Given as address and port, the form in which a connection reports its peer.
    in.remote_addr = "10.1.2.3:4000";
    mhttp::Request out = rewriteRequest(*target, in);
    EXPECT_EQ(out.url.RequestURI(), c.want) << c.base << " + " << c.request;
    EXPECT_EQ(out.url.host, "up.test");
    // The Host sent on is the upstream's, not the one the editor used.
    EXPECT_EQ(out.host, "up.test");
  }
}

TEST(RewriteRequest, HeadersAndBody) {
  auto target = murl::ParseURL("http://up.test:81/");
  ASSERT_TRUE(target);
  mhttp::Request in;
  in.url = *murl::ParseRequestURI("/x");
  in.remote_addr = "10.1.2.3:4000";
  // Connection names X-Named, which makes that header hop-by-hop as well, so it must go along with
  // the standard ones.
  in.header.Add("Connection", "X-Named, keep-alive");
  in.header.Add("X-Named", "1");
  in.header.Add("Keep-Alive", "300");
  in.header.Add("Proxy-Authorization", "Basic c2VjcmV0");
  in.header.Add("Upgrade", "websocket");
  // Of this list only "trailers" may pass on.
  in.header.Add("Te", "gzip, trailers");
  in.header.Add("X-Forwarded-For", "192.0.2.1");
  in.header.Add("X-Forwarded-For", "192.0.2.2");
  in.header.Add("Authorization", "Bearer t");
  // The body object exists but its declared length is 0, which is the case the last check is
  // about.
  in.body = mhttp::NewStringBody("");
  in.content_length = 0;
  mhttp::Request out = rewriteRequest(*target, in);
  for (const char* gone : {"Connection", "X-Named", "Keep-Alive", "Proxy-Authorization", "Upgrade"}) {
    EXPECT_FALSE(out.header.Has(gone)) << gone;
  }
  EXPECT_EQ(out.header.Get("Te"), "trailers");
  // Several header lines are folded into one in their order, and the peer's address comes last,
  // without its port 4000.
  EXPECT_EQ(out.header.Get("X-Forwarded-For"), "192.0.2.1, 192.0.2.2, 10.1.2.3");
  EXPECT_EQ(out.header.Get("Authorization"), "Bearer t");
  EXPECT_EQ(out.host, "up.test:81");
  EXPECT_EQ(out.body, nullptr) << "a zero-length body goes as none";
}

// Two 503 answers and then a good one use up exactly the fixture's default of three attempts, so
// the editor sees only the 200.
TEST(Proxy, RetriesBodylessGetAfterServerErrors) {
  FakeUpstream up;
  std::atomic<int> n{0};
  up.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    if (++n <= 2) {
      res.status = 503;
      return;
    }
    res.set_content("fine", "text/plain");
  });
  up.Start();
  ProxyFixture p(up.URL());
  auto res = p.Request("GET", "/api/things");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "fine");
  EXPECT_EQ(up.Hits(), 3u);
}

// An upstream's 500 reaches the editor with its own status and body. A POST that carried a body
// must arrive just once, since sending it again could repeat its effect.
TEST(Proxy, RequestsWithBodiesAndOtherMethodsAreNotRetried) {
  FakeUpstream up;
  std::mutex mu;
  // Guarded by mu, as the handler appends to it from a server thread.
  std::vector<std::string> bodies;
  up.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      bodies.push_back(req.body);
    }
    res.status = 500;
    res.set_content("broken", "text/plain");
  });
  up.Start();
  ProxyFixture p(up.URL());
  auto with_body = p.Request("POST", "/api/things", "Content-Type: text/plain\r\n", "payload");
  ASSERT_TRUE(with_body);
  EXPECT_EQ(with_body->status, 500);
  EXPECT_EQ(with_body->body, "broken");
  ASSERT_EQ(up.Hits(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(bodies, std::vector<std::string>{"payload"});
  }

  // No body: the one immediate second try of the layer below.
  auto without = p.Request("POST", "/api/things");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 500);
  // The count runs over both requests: one hit with the body and two without, so three and not
  // two.
  EXPECT_EQ(up.Hits(), 3u);
}

TEST(Proxy, UnreachableUpstreamGives502WithText) {
  int closed_port;
  {
    // Starting an upstream and ending it with the block yields a port that was free a moment ago
    // and has no listener now.
    FakeUpstream gone;
    gone.Start();
    closed_port = gone.port();
  }
  ProxyFixture p("http://127.0.0.1:" + std::to_string(closed_port));
  auto res = p.Request("GET", "/api/things");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  // The text has no newline at its end, unlike the 400 answers in HostCheck.
  EXPECT_EQ(res->body, "unable to connect to host");
  EXPECT_EQ(res->Get("content-type"), "text/plain");
}

// A stalled upstream ends in 502 after the Versa time-out, whatever the
// body of the request that waits for it.
TEST(Proxy, StalledUpstreamTimesOutForEveryBodyKind) {
  // Declared before the upstream and so destroyed after it, because the handlers wait on it. The
  // 60 seconds in the handler bound the wait when a failed ASSERT leaves the test before Set.
  mchan::Event release;
  auto stall = [&](const httplib::Request&, httplib::Response& res) {
    (void)release.WaitFor(std::chrono::seconds(60));
    res.set_content("late", "text/plain");
  };
  FakeUpstream up;
  up.server().Get(".*", stall);
  up.server().Post(".*", stall);
  up.Start();
  testing::ProxyOptions opt;
  // A single attempt keeps each case to about one time-out of 300 ms, far below the 60 seconds for
  // which the handler can hold.
  opt.versa_attempts = 1;
  opt.versa_timeout = std::chrono::milliseconds(300);
  {
    ProxyFixture p(up.URL(), opt);
    struct Case {
      std::string name;
      // Brings its own blank line after the headers, and so also picks the framing. The chunked
      // case sends one chunk of five bytes and then the closing chunk of size 0.
      std::string head_and_body;  // after the request line and Host
    } cases[] = {
        {"no body", ""},
        {"declared length", "Content-Length: 5\r\n\r\n12345"},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n0\r\n\r\n"},
        {"empty", "Content-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
      // A raw client is needed because the fixture's Request gives every POST a Content-Length and
      // could not send a chunked body.
      RawClient client(p.port);
      const std::string method = c.head_and_body.empty() ? "GET" : "POST";
      std::string req = method + " /api/stalled HTTP/1.1\r\nHost: " + p.Host() + "\r\nConnection: close\r\n";
      // Without a body the request still needs the blank line that ends its headers.
      req += c.head_and_body.empty() ? "\r\n" : c.head_and_body;
      ASSERT_TRUE(client.Send(req)) << c.name;
      auto res = client.Read();
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->status, 502) << c.name;
      EXPECT_EQ(res->body, "upstream request timeout") << c.name;
    }
  }
  // Comes after the block has closed the front end, so no late answer can take the place of a 502.
  // Without it, ending the upstream could wait for the held handlers.
  release.Set();
}

// Checks both directions: X-Hop is dropped from the answer because the upstream's Connection
// header names it, while X-End, named nowhere, passes.
TEST(Proxy, ForwardsRequestAndAnswerWithoutHopByHopHeaders) {
  FakeUpstream up;
  up.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "X-Hop");
    res.set_header("X-Hop", "1");
    res.set_header("Proxy-Authenticate", "Basic");
    res.set_header("X-End", "2");
    res.set_content("body", "text/plain");
  });
  up.Start();
  // The base has a path and a query, so "/api/x?a=b" has to arrive as "/versa/api/x?k=v&a=b".
  ProxyFixture p(up.URL("/versa?k=v"));
  auto res = p.Request("GET", "/api/x?a=b",
                       "X-Forwarded-For: 192.0.2.9\r\nX-Request-Id: rid-1\r\nKeep-Alive: 30\r\n"
                       "Proxy-Authorization: Basic c2VjcmV0\r\nAuthorization: Bearer tok\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "body");
  EXPECT_EQ(res->Get("x-end"), "2");
  EXPECT_FALSE(res->Has("x-hop"));
  EXPECT_FALSE(res->Has("proxy-authenticate"));
  // The upstream never sets this header, so the editor gets back the id it sent itself.
  EXPECT_EQ(res->Get("x-request-id"), "rid-1");

  ASSERT_EQ(up.Hits(), 1u);
  const auto seen = up.Seen()[0];
  EXPECT_EQ(seen.target, "/versa/api/x?k=v&a=b");
  EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(seen.Header("X-Forwarded-For"), "192.0.2.9, 127.0.0.1");
  EXPECT_EQ(seen.Header("X-Request-Id"), "rid-1");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(seen.HasHeader("Keep-Alive"));
  EXPECT_FALSE(seen.HasHeader("Proxy-Authorization"));
  EXPECT_FALSE(seen.HasHeader("Expect"));
  EXPECT_FALSE(seen.HasHeader("Accept-Encoding")) << "the transport asks for no encoding of its own";
}

// routeVersa cuts the Host at its first ":" and compares the rest exactly, so any port will do but
// "Agent.test" is refused for its capital letter.
TEST(Proxy, HostCheck) {
  FakeUpstream up;
  up.server().Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("up", "text/plain"); });
  up.Start();
  ProxyFixture p(up.URL());
  struct Case {
    std::string host;
    int status;
    std::string body;
  } cases[] = {
      {"agent.test:1234", 200, "up"},
      {"agent.test", 200, "up"},
      {"other.test:1234", 400, "Invalid Host for proxied requests. \"other.test\" != \"agent.test\"\n"},
      {"Agent.test", 400, "Invalid Host for proxied requests. \"Agent.test\" != \"agent.test\"\n"},
  };
  for (const auto& c : cases) {
    auto res = p.Request("GET", "/api/x", "", "", c.host);
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
    EXPECT_EQ(res->body, c.body) << c.host;
  }
  // Only the two accepted hosts count: a 400 is answered before the upstream is called.
  EXPECT_EQ(up.Hits(), 2u);
}

TEST(Proxy, UpstreamAbortMidBodyLeavesTheEditorIncomplete) {
  FakeUpstream up;
  up.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    // Sends four blocks of 64 KiB, at offsets 0 to 192 KiB, and fails at 256 KiB, so the chunked
    // answer ends without its closing chunk.
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 256 * 1024) return false;  // the upstream breaks off
      std::string block(64 * 1024, 'x');
      sink.write(block.data(), block.size());
      return true;
    });
  });
  up.Start();
  ProxyFixture p(up.URL());
  RawClient c(p.port);
  ASSERT_TRUE(c.Send("GET /api/big HTTP/1.1\r\nHost: " + p.Host() + "\r\n\r\n"));
  // Once part of an answer is out, its status can no longer change. The editor can learn of the
  // break only from a connection that closes before the answer is complete.
  EXPECT_FALSE(c.Read()) << "a broken copy must not end as a whole answer";
  EXPECT_TRUE(c.PeerClosed());
  // The body is nothing but "x", so this marker cannot occur inside its data.
  EXPECT_EQ(c.pending().find("0\r\n\r\n"), std::string::npos) << "no final chunk";
}

// The ".invalid" name is reserved and never resolves, so a good answer can only have come through
// the forward proxy.
TEST(Proxy, TakesItsProxyFromTheEnvironment) {
  FakeUpstream forward;
  forward.server().Get(
      ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  forward.Start();
  cloudfake::ScopedEnv http_proxy("HTTP_PROXY", forward.URL());
  // Left without a value, so that a NO_PROXY set on the machine running the test cannot send the
  // request past the proxy.
  cloudfake::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  // Built only after both variables are in place, as its clients are created in the constructor.
  ProxyFixture p("http://versa.invalid/base");
  auto res = p.Request("GET", "/api/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "via proxy");
  ASSERT_EQ(forward.Hits(), 1u);
  // A forward proxy for plain http gets the full URL in the request line and not just the path,
  // which tells it where to send the request.
  EXPECT_EQ(forward.Seen()[0].target, "http://versa.invalid/base/api/x");
}

}  // namespace
}  // namespace spedra::httpservice
