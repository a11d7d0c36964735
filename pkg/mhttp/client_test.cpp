/*
 * Runs the client and its transport against servers on the loopback interface and checks what
 * reaches the server, what comes back and what is logged. Tests commonly start a TestServer with
 * their routes, build a client from Config and send through Attempt, which retries and returns the
 * whole body, or through Do, which hands back a response with a body to read. Two tests script raw
 * TCP connections instead, to control when bytes are sent and the connection closes. Handlers run
 * on the server's threads, so state they capture is declared before the server and outlives it.
 */
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/mchan/chan.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/client_proxy.h"
#include "pkg/mhttp/client_transport.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A cpp-httplib server on a free loopback port.
class TestServer {
 public:
  // The port is bound before the thread starts, so port_ is final by the time the constructor
  // returns. Waiting for is_running keeps a very short test from calling stop() before the server
  // listens. The keep-alive timeout of one second limits how long an idle connection can occupy a
  // server worker.
  explicit TestServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    // stop() makes listen_after_bind return, which lets the join finish; server_ must not be
    // destroyed while its thread still runs in it.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The attempts are the total number of sends, not the retries after the first: 3 gives three
// requests and 0 gives none. The default delay of 1 ms keeps tests with retries quick.
ClientConfig Config(int attempts, mtime::Duration delay = mtime::Duration(1ms)) {
  ClientConfig c;
  c.Attempts = attempts;
  c.Delay = delay;
  c.Timeout = mtime::Duration(5s);
  c.KeepAlive = mtime::Duration(10s);
  return c;
}

std::vector<nlohmann::json> Lines(const mlog::MemorySink& sink) {
  std::vector<nlohmann::json> out;
  for (const auto& l : sink.Lines()) {
    // parse throws on text that is not JSON, so a malformed log line fails the test that reads it.
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  }
  return out;
}

// Collects the requests a handler sees; requests[i] and times[i] belong together because one lock
// covers both appends. Tests read the vectors directly, without the lock, but only after the
// answers have come back, when no handler is adding any more.
struct Recorder {
  std::mutex mu;
  std::vector<httplib::Request> requests;
  std::vector<std::chrono::steady_clock::time_point> times;
  void Add(const httplib::Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    times.push_back(std::chrono::steady_clock::now());
  }
  size_t size() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

// With three attempts and a delay of 60 ms there are two waits, nominally 60 ms and 120 ms.
// Nothing is waited for after the last attempt, so the third log line carries no "will retry
// after".
TEST(Attempt, ServerErrorsAreRetriedWithDoublingWaits) {
  Recorder rec;
  TestServer srv([&](httplib::Server& s) {
    s.Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
      rec.Add(req);
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
  });
  auto sink = std::shared_ptr<mlog::MemorySink>(new mlog::MemorySink());
  auto client = NewClient(Context(), Config(3, mtime::Duration(60ms)));
  // Attempt takes both the base URL and the logger from this context; the target "/api" is
  // appended to the base URL.
  Context ctx = ContextWithLogger(ContextWithURL(client->DefaultContext(), srv.URL()), mlog::NewTestLogger(sink));
  auto got = client->Attempt(ctx, "POST", "/api", "", std::string("req-body"), false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "gave up after 3 attempts");
  ASSERT_EQ(rec.size(), 3u);
  auto gap1 = rec.times[1] - rec.times[0];
  auto gap2 = rec.times[2] - rec.times[1];
  // Lower bounds only: a busy machine may stretch any wait. The second
  // wait's floor (120 ms less the jitter) is above the first one's ceiling
  // (66 ms), so it shows the doubling; the logs below give the exact waits.
  EXPECT_GE(gap1, 54ms);  // 60 ms less the jitter
  // 120 ms less the same tenth of jitter.
  EXPECT_GE(gap2, 108ms);
  std::set<std::string> ids;
  for (const auto& r : rec.requests) ids.insert(r.get_header_value("X-Request-Id"));
  EXPECT_EQ(ids.size(), 3u) << "a fresh X-Request-Id per attempt";

  auto lines = Lines(*sink);
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["level"], "warn");
    EXPECT_EQ(lines[i]["msg"], "received server error status");
    EXPECT_EQ(lines[i]["method"], "POST");
    EXPECT_EQ(lines[i]["target"], srv.URL() + "/api");
    EXPECT_EQ(lines[i]["status"], 503);
    EXPECT_EQ(lines[i]["request_body"], "req-body");
    EXPECT_EQ(lines[i]["response_body"], "busy");
  }
  // The logged wait is the nominal one without jitter, so it can be compared exactly.
  EXPECT_EQ(lines[0]["will retry after"], "60ms");
  EXPECT_EQ(lines[1]["will retry after"], "120ms");
  EXPECT_FALSE(lines[2].contains("will retry after"));
}

// Five attempts are allowed, yet each status here is hit once: an answer below 500 is final. The
// 404 has a wording of its own, the other two share one. The 302 carries no Location header, so
// there is nothing to follow and the status itself comes back.
TEST(Attempt, ClientErrorsFailAtOnce) {
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      {404, "server responded with 'not found'; status 404: no such thing"},
      {401, "server gave unexpected response status 401: no such thing"},
      {302, "server gave unexpected response status 302: no such thing"},
  };
  for (const auto& tc : cases) {
    std::atomic<int> hits{0};
    TestServer srv([&](httplib::Server& s) {
      s.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.status = tc.status;
        res.set_content("no such thing", "text/plain");
      });
    });
    auto client = NewClient(Context(), Config(5));
    auto got = client->Attempt(ContextWithURL(Context(), srv.URL()), "GET", "/x", "", std::nullopt, false, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.error);
    // Comparing the two booleans checks both directions: the 401 must match ErrUnauthorized, and
    // the 404 and 302 must not.
    EXPECT_EQ(merrors::Is(got.error(), ErrUnauthorized), tc.status == 401) << tc.status;
    EXPECT_EQ(hits.load(), 1) << tc.status;
  }
}

// The first connection is closed after the request without an answer, which the client sees as a
// transport failure; the second one gets a complete response. Only the failure is logged to this
// sink, hence one line for two attempts.
TEST(Attempt, TransportFailureThenSuccess) {
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      auto c = (*l)->Accept();
      if (!c) return;
      char buf[4096];
      (void)(*c)->Read(buf);
      if (i == 1) (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond");
      EXPECT_TRUE((*c)->Close());
    }
  });
  auto sink = std::shared_ptr<mlog::MemorySink>(new mlog::MemorySink());
  auto client = NewClient(Context(), Config(2));
  Context ctx = ContextWithLogger(Context(), mlog::NewTestLogger(sink));
  // The context has no base URL; the target is a full URL and is used as it stands.
  auto got = client->Attempt(ctx, "GET", "http://" + (*l)->Addr()->String() + "/", "", std::nullopt, false, false);
  // Joined before the first ASSERT that follows the thread's start: a failing ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the process.
  server.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "second");
  auto lines = Lines(*sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "standardClient.Do error");
  EXPECT_EQ(lines[0]["will retry after"], "1ms");
  EXPECT_THAT(lines[0]["error"].get<std::string>(), StartsWith("Get \"http://"));
}

// The server sends 3 << 20 = 3145728 bytes and the caller gets the first 1048576 of them. The cut
// is no error, and the byte callback counts what was kept, not what the server offered.
TEST(Attempt, LargeAnswersAreCappedAtOneMiB) {
  const std::string big(3 << 20, 'b');
  TestServer srv([&](httplib::Server& s) {
    s.Get("/big",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  });
  double bytes_in = 0;
  auto client = NewClient(Context(), Config(1));
  Context ctx = ContextWithAddBytesInFn(ContextWithURL(Context(), srv.URL()), [&](double n) { bytes_in += n; });
  auto got = client->Attempt(ctx, "GET", "/big", "", std::nullopt, false, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1048576u);
  EXPECT_EQ(bytes_in, 1048576.0);
}

// Two ways to fail before anything goes out. With 0 attempts the usual "gave up" error names the
// 0. With authorization required, a header that is present but empty counts as missing, and the
// call ends at once with its own error although three attempts are allowed.
TEST(Attempt, NothingIsSentWithoutAttemptsOrWithoutRequiredAuthorization) {
  std::atomic<int> hits{0};
  TestServer srv([&](httplib::Server& s) {
    s.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("ok", "text/plain");
    });
  });
  auto none = NewClient(Context(), Config(0));
  auto got = none->Attempt(ContextWithURL(Context(), srv.URL()), "GET", "/x", "", std::nullopt, false, false);
  EXPECT_EQ(got.error().Message(), "gave up after 0 attempts");

  auto client = NewClient(Context(), Config(3));
  Context ctx = ContextWithAttemptHeaderFn(ContextWithURL(Context(), srv.URL()), [] {
    return Header{{"Authorization", {""}}};
  });
  got = client->Attempt(ctx, "GET", "/x", "", std::nullopt, true, false);
  EXPECT_EQ(got.error().Message(), "failed request due to no Authorization header value");
  // Covers both calls above, since both clients were pointed at the same server.
  EXPECT_EQ(hits.load(), 0);
}

TEST(Attempt, HeaderAndContentTypeRules) {
  Recorder rec;
  TestServer srv([&](httplib::Server& s) {
    auto handler = [&](const httplib::Request& req, httplib::Response& res) {
      rec.Add(req);
      res.set_content("{\"ok\":true}", "application/json");
    };
    s.Put("/h", handler);
    s.Get("/h", handler);
    // Reached below by a base URL that ends in a slash joined to the target "/double"; if the two
    // slashes were merged, no route would match.
    s.Get("//double", handler);
  });
  auto client = NewClient(Context(), Config(1));
  int calls = 0;
  // Runs once for each attempt, so the three calls below give calls == 3. The Content-Type and
  // X-Request-Id it returns lose against the request's own values, while both X-Extra values and
  // the Authorization get through.
  Context ctx = ContextWithAttemptHeaderFn(ContextWithURL(Context(), srv.URL()), [&] {
    ++calls;
    return Header{{"Content-Type", {"text/evil"}},
                  {"X-Extra", {"one", "two"}},
                  {"X-Request-Id", {"from-fn"}},
                  {"Authorization", {"Bearer t"}}};
  });
  ASSERT_TRUE(client->Attempt(ctx, "PUT", "/h", "", std::string("12345"), true, false));
  ASSERT_TRUE(client->Attempt(ctx, "GET", "/h", "text/plain", std::nullopt, false, false));
  nlohmann::json out;
  ASSERT_TRUE(client->AttemptJSON(ctx, "GET", "/h", std::nullopt, out, false, false));
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(rec.size(), 3u);
  const auto& put = rec.requests[0];
  // The call gave a body but an empty content type, so the default for bodies applies and not the
  // "text/evil" of the header function.
  EXPECT_EQ(put.get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(put.get_header_value("Content-Length"), "5");
  EXPECT_EQ(put.body, "12345");
  EXPECT_EQ(put.get_header_value_count("X-Extra"), 2u);
  EXPECT_EQ(put.get_header_value("Authorization"), "Bearer t");
  EXPECT_NE(put.get_header_value("X-Request-Id"), "from-fn") << "the request's own id stays";
  EXPECT_EQ(put.get_header_value("X-Request-Id").size(), 36u);
  // libcurl adds an Accept header by default; here none may reach the server.
  EXPECT_FALSE(put.has_header("Accept"));
  EXPECT_EQ(rec.requests[1].get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(rec.requests[2].get_header_value("Content-Type"), "application/json");

  // Despite the variable's name this call must succeed: the body "x" is not JSON but is sent as
  // given, and only the answer, which is valid JSON, gets parsed.
  auto bad =
      client->AttemptJSON(ContextWithURL(Context(), srv.URL()), "PUT", "/h", std::string("x"), out, false, false);
  ASSERT_TRUE(bad);
  TestServer text([&](httplib::Server& s) {
    s.Get("/t", [&](const httplib::Request&, httplib::Response& res) { res.set_content("not json", "text/plain"); });
  });
  auto not_json =
      client->AttemptJSON(ContextWithURL(Context(), text.URL()), "GET", "/t", std::nullopt, out, false, false);
  // The exchange itself went well with status 200; the error comes from parsing the answer.
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error().Message(), StartsWith("json.Unmarshal error: "));

  // Plain text concatenation of base URL and target.
  ASSERT_TRUE(
      client->Attempt(ContextWithURL(Context(), srv.URL() + "/"), "GET", "/double", "", std::nullopt, false, false));
  EXPECT_EQ(rec.requests.back().path, "//double");
  // An absolute target replaces the base URL. Names under .invalid never resolve, so the call can
  // only succeed if the base was left out.
  ASSERT_TRUE(client->Attempt(ContextWithURL(Context(), "http://ignored.invalid"), "GET", srv.URL() + "/h", "",
                              std::nullopt, false, false));
}

// Runs the same failing call twice, first with bodies logged and then with the context marked by
// ContextWithNoBodyLog. Status 500 with a single attempt gives exactly one log line each time.
// Both bodies are larger than what may be logged, so the first round shows the caps and the second
// shows that the mark replaces the text of both directions.
TEST(Attempt, BodiesInLogLinesAreCappedOrLeftOut) {
  TestServer srv([&](httplib::Server& s) {
    s.Post("/reg", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(std::string(5000, 'r'), "text/plain");
    });
  });
  auto client = NewClient(Context(), Config(1));
  const std::string secret(10240, 's');
  for (bool never : {false, true}) {
    auto sink = std::shared_ptr<mlog::MemorySink>(new mlog::MemorySink());
    Context ctx = ContextWithLogger(ContextWithURL(Context(), srv.URL()), mlog::NewTestLogger(sink));
    if (never) ctx = ContextWithNoBodyLog(ctx);
    ASSERT_FALSE(client->Attempt(ctx, "POST", "/reg", "", secret, false, false));
    auto lines = Lines(*sink);
    ASSERT_EQ(lines.size(), 1u);
    const std::string req = lines[0]["request_body"];
    const std::string resp = lines[0]["response_body"];
    if (never) {
      EXPECT_EQ(req, "[not logged]");
      EXPECT_EQ(resp, "[not logged]");
    } else {
      // A shortened request body ends up below 4200 characters and names its full size of 10240
      // bytes; the answer's 5000 bytes are cut to 1024.
      EXPECT_LT(req.size(), 4200u);
      EXPECT_THAT(req, HasSubstr("[10240 bytes]"));
      EXPECT_EQ(resp.size(), 1024u);
    }
  }
}

// A ChunkSize of 0 is replaced by 1024, the same value that a client built without any
// configuration has. The other settings come back as they were given.
TEST(Client, SettingsAndContexts) {
  ClientConfig cfg = Config(4, mtime::Duration(2s));
  cfg.ChunkSize = 0;
  cfg.InsecureSkipVerify = true;
  auto client = NewClient(ContextWithURL(Context(), "http://base.invalid"), cfg);
  EXPECT_EQ(client->ChunkSize(), 1024);
  EXPECT_EQ(client->Attempts(), 4);
  EXPECT_EQ(client->Delay(), mtime::Duration(2s));
  EXPECT_TRUE(client->InsecureSkipVerify());
  EXPECT_FALSE(client->AutoEnableHTTP2());
  EXPECT_EQ(URLFromContext(client->DefaultContext()), "http://base.invalid");
  EXPECT_EQ(NewClient(Context(), std::nullopt)->ChunkSize(), 1024);

  // The wrapper passes questions about settings on to the inner client but holds a default context
  // of its own, so SetDefaultContext on it leaves the inner client's context alone.
  auto wrapped = NewContextualClient(ContextWithURL(client->DefaultContext(), "http://wrapper.invalid"), client);
  EXPECT_EQ(wrapped->Attempts(), 4);
  wrapped->SetDefaultContext(ContextWithURL(Context(), "http://other.invalid"));
  EXPECT_EQ(URLFromContext(wrapped->DefaultContext()), "http://other.invalid");
  EXPECT_EQ(URLFromContext(client->DefaultContext()), "http://base.invalid");

  // Values of the wrong type, and empty functions, count as absent.
  Context odd = Context().WithValue("mhttp/0", 42).WithValue("mhttp/4", AttemptHeaderFn());
  // The literal keys "mhttp/0" and "mhttp/4" must stay equal to the URL and attempt-header keys in
  // client_context.cpp. After a renumbering there the lookups would find nothing and still give
  // these results, and the test would no longer check mistyped values.
  EXPECT_EQ(URLFromContext(odd), "");
  EXPECT_TRUE(AttemptHeaderFnFromContext(odd)().empty());
  EXPECT_EQ(URLFromContext(ContextWithURL(ContextWithURL(Context(), "a"), "b")), "b");
}

TEST(Transport, OnlyHttpAndHttpsAreSpokenEvenAfterRedirects) {
  // Named after this process: ctest runs other test processes beside it.
  std::string secret_path = ::testing::TempDir() + "/client_secret_" + std::to_string(getpid()) + ".txt";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // any request is made.
  std::ofstream(secret_path) << "top secret";
  TestServer srv([&](httplib::Server& s) {
    s.Get("/to-file",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("file://" + secret_path); });
    s.Get("/to-gopher",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("gopher://127.0.0.1:1/"); });
  });
  auto client = NewClient(Context(), Config(1));
  for (const std::string& target :
       std::vector<std::string>{"file://" + secret_path, std::string("gopher://127.0.0.1:1/")}) {
    auto got = client->Attempt(Context(), "GET", target, "", std::nullopt, false, false);
    ASSERT_FALSE(got) << target;
    // Attempt reports only that it gave up; the reason, the unsupported scheme, shows in the error
    // of Do below.
    EXPECT_THAT(got.error().Message(), HasSubstr("gave up after 1 attempts"));
    auto req = NewRequest("GET", target, nullptr);
    ASSERT_TRUE(req);
    auto resp = client->Do(*req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr("unsupported protocol scheme"));
  }
  for (const char* path : {"/to-file", "/to-gopher"}) {
    auto req = NewRequest("GET", srv.URL() + path, nullptr);
    auto resp = client->Do(*req);
    // Either outcome is accepted for a redirect to another scheme: a response that is not a 200
    // and does not hold the file's text, or an error that names the protocol.
    if (resp) {
      std::string body = ReadAll(*resp->body).value_or("");
      EXPECT_THAT(body, ::testing::Not(HasSubstr("top secret"))) << path;
      EXPECT_NE(resp->status_code, 200) << path;
    } else {
      EXPECT_THAT(resp.error().Message(), ::testing::AnyOf(HasSubstr("Protocol"), HasSubstr("protocol"))) << path;
    }
  }
  ::unlink(secret_path.c_str());
}

TEST(Transport, RedirectsKeepAuthorizationAtHomeAndStopAfterTen) {
  Recorder other_rec;
  TestServer other([&](httplib::Server& s) {
    s.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
      other_rec.Add(req);
      res.set_content("landed", "text/plain");
    });
  });
  std::atomic<int> loops{0};
  TestServer srv([&](httplib::Server& s) {
    s.Get("/away",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.URL() + "/landing"); });
    s.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
      ++loops;
      res.set_redirect("/loop");
    });
  });
  auto client = NewClient(Context(), Config(1));
  auto req = NewRequest("GET", srv.URL() + "/away", nullptr);
  req->header.Set("Authorization", "Bearer secret");
  auto resp = client->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(ReadAll(*resp->body).value(), "landed");
  ASSERT_EQ(other_rec.size(), 1u);
  EXPECT_FALSE(other_rec.requests[0].has_header("Authorization"));

  auto loop = client->Do(*NewRequest("GET", srv.URL() + "/loop", nullptr));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "Get \"" + srv.URL() + "/loop\": stopped after 10 redirects");
  // The first request plus the ten redirects it may follow: 1 + 10 = 11 hits. The redirect in the
  // eleventh answer is the one that is refused.
  EXPECT_EQ(loops.load(), 11);
}

// remote_port is the client's side of the connection as the server sees it, so equal ports mean
// that one TCP connection carried all three requests. The calls follow each other directly, well
// within the server's keep-alive timeout of one second.
TEST(Transport, ConnectionsAreReused) {
  Recorder rec;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/r", [&](const httplib::Request& req, httplib::Response& res) {
      rec.Add(req);
      res.set_content("ok", "text/plain");
    });
  });
  auto client = NewClient(ContextWithURL(Context(), srv.URL()), Config(1));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client->Attempt(client->DefaultContext(), "GET", "/r", "", std::nullopt, false, false));
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec.requests[0].remote_port, rec.requests[1].remote_port);
  EXPECT_EQ(rec.requests[1].remote_port, rec.requests[2].remote_port);
}

TEST(Transport, BodiesGoWithTheCallersHeadersOnly) {
  std::mutex mu;
  std::string content_type = "unset";
  // Starts with the opposite of what the first case expects, so a handler that never ran could not
  // pass for a missing header.
  bool had_content_type = true;
  TestServer srv([&](httplib::Server& s) {
    s.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      had_content_type = req.has_header("Content-Type");
      content_type = req.get_header_value("Content-Type");
      res.set_content(req.body, "text/plain");
    });
  });
  auto client = NewClient(Context(), Config(1));
  // For a POST without a Content-Type libcurl would add its form type; the first case checks that
  // none arrives, the second that the caller's type arrives unchanged.
  for (const std::string type : {"", "application/x-thing"}) {
    auto req = NewRequest("POST", srv.URL() + "/p", NewStringBody("abc"));
    ASSERT_TRUE(req);
    // Declares the length of "abc"; left at 0, a request with a body would be sent chunked.
    req->content_length = 3;
    if (!type.empty()) req->header.Set("Content-Type", type);
    auto resp = client->Do(*req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(*ReadAll(*resp->body), "abc");
    (void)resp->body->Close();
    // The handler takes the same mutex, so the lock must be gone before the next request; it ends
    // with the iteration.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(had_content_type, !type.empty()) << "no form type of libcurl's own";
    if (!type.empty()) EXPECT_EQ(content_type, type);
  }
}

TEST(Transport, RefusedConnectionsAreNetworkFailures) {
  int port;
  {
    // Binds a free port and gives it up again at the end of the block, which leaves a port number
    // that nothing listens on.
    TestServer gone([](httplib::Server&) {});
    port = gone.port();
  }
  auto client = NewClient(Context(), Config(1));
  auto resp = client->Do(*NewRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/", nullptr));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(merrors::Is(resp.error(), ErrNetworkOp)) << resp.error().Message();
  EXPECT_FALSE(merrors::Is(resp.error(), ErrCertificate));
}

// The wait for the answer's head is bounded whatever the request's body:
// none, a declared length (which libcurl reads to its end without ever
// asking for more), chunked, or empty.
TEST(Transport, AnswerHeaderTimeout) {
  // Holds the handlers back so that no answer head is sent while the client waits. It is declared
  // before the server because handlers may still be waiting on it when the test body is done.
  mchan::Event release;
  auto stall = [&](const httplib::Request&, httplib::Response& res) {
    (void)release.WaitFor(60s);
    res.set_content("late", "text/plain");
  };
  TestServer srv([&](httplib::Server& s) {
    s.Get("/slow", stall);
    s.Post("/slow", stall);
  });
  ClientConfig cfg = Config(1);
  // Far shorter than the 60 s a handler may stall, so each of the four cases ends through this
  // limit after about 200 ms.
  cfg.Timeout = mtime::Duration(200ms);
  auto client = NewClient(Context(), cfg);
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    int64_t content_length;  // 0 with a body: sent chunked
  } cases[] = {
      {"no body", "GET", std::nullopt, 0},
      {"declared length", "POST", "12345", 5},
      {"chunked", "POST", "12345", 0},
      {"empty", "POST", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(c.method, srv.URL() + "/slow", c.body ? NewStringBody(*c.body) : nullptr);
    ASSERT_TRUE(req);
    req->content_length = c.content_length;
    auto resp = client->Do(*req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_THAT(resp.error().Message(), HasSubstr("timeout awaiting response headers")) << c.name;
    // The same error answers to the specific kind and, on the next line, to the general deadline
    // error, so callers can test for either.
    EXPECT_TRUE(merrors::Is(resp.error(), ErrResponseHeaderTimeout)) << c.name;
    EXPECT_TRUE(merrors::Is(resp.error(), merrors::ErrDeadlineExceeded)) << c.name;
  }
  // Lets the stalled handlers return; otherwise stopping the server would have to wait for them to
  // run out their 60 s.
  release.Set();
}

TEST(Transport, ProxyFromEnvironmentUsedExceptForLoopback) {
  Recorder proxied;
  TestServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      proxied.Add(req);
      res.set_content("via proxy", "text/plain");
    });
  });
  TestServer direct([&](httplib::Server& s) {
    s.Get("/d", [&](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  // NOLINTBEGIN(concurrency-mt-unsafe): the servers' threads never read the environment
  setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("NO_PROXY", "skip.invalid", 1);
  // The variables are set only around this one read. They are gone before the first request, so
  // the process-wide settings cannot pick up this test's proxy if they are first read later.
  ProxySettings settings = ReadProxySettings();
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  // NOLINTEND(concurrency-mt-unsafe)
  TransportOptions opts;
  opts.timeout = mtime::Duration(5s);
  // Handed over by address: settings is declared before the transport and so outlives it.
  opts.proxies = &settings;
  Transport transport(opts);

  // The host name cannot be resolved, so an answer can only have come through the proxy.
  auto via = transport.RoundTrip(*NewRequest("GET", "http://service.example.invalid/path?q=1", nullptr));
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(ReadAll(*via->body).value(), "via proxy");
  ASSERT_EQ(proxied.size(), 1u);
  // A plain http request to a proxy carries the full URL in its request line, not just the path.
  EXPECT_EQ(proxied.requests[0].target, "http://service.example.invalid/path?q=1");

  // The list holds only skip.invalid, so it is the built-in loopback rule that sends this request
  // directly.
  auto loop = transport.RoundTrip(*NewRequest("GET", direct.URL() + "/d", nullptr));
  ASSERT_TRUE(loop) << loop.error().Message();
  EXPECT_EQ(ReadAll(*loop->body).value(), "direct");
  EXPECT_EQ(proxied.size(), 1u) << "loopback never goes through the proxy";
}

TEST(ProxySettings, NoProxyRules) {
  ProxySettings s;
  s.http_proxy = "http://proxy.invalid:3128";
  s.https_proxy = "secure-proxy.invalid:8443";
  s.no_proxy = "example.com, .sub.test, 10.0.0.0/8, 192.168.1.7, only.port:8080, *.star.test";
  struct Case {
    const char* url;
    const char* proxy;  // "" for direct
  };
  const Case cases[] = {
      {"http://api.other.test/", "http://proxy.invalid:3128"},
      {"https://api.other.test/", "http://secure-proxy.invalid:8443"},
      {"http://localhost:9/", ""},
      {"http://127.8.9.1/", ""},
      {"http://[::1]:80/", ""},
      {"http://example.com/", ""},
      {"http://www.example.com/", ""},
      {"http://notexample.com/", "http://proxy.invalid:3128"},
      {"http://sub.test/", "http://proxy.invalid:3128"},
      {"http://a.sub.test/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.invalid:3128"},
      {"http://192.168.1.7/", ""},
      {"http://only.port:8080/", ""},
      {"http://only.port:9090/", "http://proxy.invalid:3128"},
      {"http://x.star.test/", ""},
      {"ftp://api.other.test/", ""},
  };
  for (const auto& tc : cases) {
    auto got = s.ProxyFor(*murl::ParseURL(tc.url));
    EXPECT_EQ(got.value_or(""), tc.proxy) << tc.url;
  }
  s.no_proxy = "*";
  EXPECT_FALSE(s.ProxyFor(*murl::ParseURL("http://api.other.test/")));
  // With the list emptied, cgi is the one remaining reason for a direct connection.
  s.no_proxy = "";
  s.cgi = true;
  EXPECT_FALSE(s.ProxyFor(*murl::ParseURL("http://api.other.test/"))) << "HTTP_PROXY is ignored under CGI";
}

// Status 307 asks for the same method and body at the new place, so the client must be able to
// send the body again. Attempt holds its body as a string and can do so; Do gets a reader, which
// is spent after the first send.
TEST(Transport, RedirectsResendInMemoryBodiesOnly) {
  Recorder rec;
  TestServer srv([&](httplib::Server& s) {
    s.Post("/old", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/new");
    });
    s.Post("/new", [&](const httplib::Request& req, httplib::Response& res) {
      rec.Add(req);
      res.set_content("moved:" + req.body, "text/plain");
    });
  });
  auto client = NewClient(ContextWithURL(Context(), srv.URL()), Config(1));
  auto got =
      client->Attempt(client->DefaultContext(), "POST", "/old", "text/plain", std::string("payload"), false, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "moved:payload");

  // A body that streams from elsewhere is sent once; the 307 comes back.
  auto req = NewRequest("POST", srv.URL() + "/old", NewStringBody("stream"));
  auto resp = client->Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 307);
  EXPECT_EQ(resp->header.Get("Location"), "/new");
  // The one request recorded at /new is that of the Attempt call; the streamed one never got
  // there.
  EXPECT_EQ(rec.size(), 1u);
}

// The exchange logger writes one line for the call and runs its callback once with status and
// method. The counts are those of the bodies alone: "four" is 4 bytes out, "answer" is 6 bytes in.
// The outgoing byte callback reports the same 4.
TEST(Attempt, ExchangesAreLoggedWithByteCounts) {
  TestServer srv([&](httplib::Server& s) {
    s.Post("/log", [&](const httplib::Request&, httplib::Response& res) { res.set_content("answer", "text/plain"); });
  });
  auto sink = std::shared_ptr<mlog::MemorySink>(new mlog::MemorySink());
  std::vector<std::pair<int, std::string>> counted;
  auto exchange = NewLogger(mlog::NewTestLogger(sink), "test request",
                            [&](int status, std::string_view method) { counted.emplace_back(status, method); });
  double out = 0;
  auto client = NewClient(Context(), Config(1));
  Context ctx = ContextWithAddBytesOutFn(
      ContextWithHTTPLogger(ContextWithUniform(ContextWithURL(Context(), srv.URL()), AgentUniform()), exchange),
      [&](double n) { out += n; });
  ASSERT_TRUE(client->Attempt(ctx, "POST", "/log", "", std::string("four"), false, false));
  EXPECT_EQ(out, 4.0);
  auto lines = Lines(*sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "test request");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["bytes_out"], 4);
  EXPECT_EQ(lines[0]["bytes_in"], 6);
  EXPECT_EQ(lines[0]["request_header"]["X-Request-Id"].get<std::string>().size(), 36u);
  // The server sets no such header, so the id in the logged answer was added on the client's side.
  EXPECT_TRUE(lines[0]["response_header"].contains("X-Request-Id")) << "the answer gets the request's id";
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0], (std::pair<int, std::string>(200, "POST")));
}

// Eight threads make 20 calls each through one client, 8 * 20 = 160. The server echoes the request
// id, so ok counts answers of the right length. Two attempts are allowed, but hits must also be
// exactly 160, so no call may reach the handler twice.
TEST(Attempt, OneClientServesManyThreads) {
  std::atomic<int> hits{0};
  TestServer srv([&](httplib::Server& s) {
    s.Get("/c", [&](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.set_content(req.get_header_value("X-Request-Id"), "text/plain");
    });
  });
  auto client = NewClient(ContextWithURL(Context(), srv.URL()), Config(2));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto got = client->Attempt(client->DefaultContext(), "GET", "/c", "", std::nullopt, false, false);
        if (got && got->size() == 36) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(hits.load(), 160);
}

TEST(Transport, HttpsVerifiesServersUnlessTold) {
  const std::string dir = ::testing::TempDir() + "/client_tls_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  ASSERT_EQ(std::system(("cd " + dir +  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                         " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                         " -keyout key.pem -out cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  httplib::SSLServer server((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  server.set_keep_alive_timeout(1);
  server.Get("/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/s";

  auto strict = NewClient(Context(), Config(1));
  auto refused = strict->Do(*NewRequest("GET", url, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("certificate"));
  EXPECT_TRUE(merrors::Is(refused.error(), ErrCertificate)) << refused.error().Message();

  ClientConfig lax = Config(1);
  lax.InsecureSkipVerify = true;
  auto skipping = NewClient(Context(), lax);
  auto got = skipping->Attempt(Context(), "GET", url, "", std::nullopt, false, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "secure");
  server.stop();
  th.join();
  std::filesystem::remove_all(dir);
}

// The peak resident size of the process, which Linux gives in KiB. It never goes down, so the
// difference between two calls is how much the peak has risen in between.
long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The server writes 100 MiB to a client that has only asked for the headers. Once the buffers on
// the way are full its Write blocks, so sent stays small until the body is read. A client that
// collected the whole body first would fail both the check on sent and the one on memory.
TEST(Transport, StreamedBodyIsReadInBoundedMemory) {
  constexpr size_t kTotal = 100u << 20;
  auto l = mnet::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::atomic<size_t> sent{0};
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    char req[4096];
    (void)(*c)->Read(req);
    static char chunk[64 * 1024];
    std::memset(chunk, 'z', sizeof chunk);
    if (!(*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n")) return;
    // kTotal is 104857600 bytes, exactly 1600 chunks of 65536, so the loop ends on the announced
    // Content-Length and not beyond it.
    while (sent < kTotal) {
      if (!(*c)->Write(std::string_view(chunk, sizeof chunk))) return;
      sent += sizeof chunk;
    }
    EXPECT_TRUE((*c)->Close());
  });
  const long before = MaxRSSKiB();
  auto client = NewClient(Context(), Config(1));
  auto resp = client->Do(*NewRequest("GET", "http://" + (*l)->Addr()->String() + "/stream", nullptr));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->content_length, static_cast<int64_t>(kTotal));
  EXPECT_LT(sent.load(), kTotal / 2) << "headers come back before the body has been read";
  static char buf[64 * 1024];
  size_t total = 0;
  for (;;) {
    IOResult r = resp->body->Read(buf);
    // Counted before the error is looked at, because a read may return its last bytes together
    // with the end of the body.
    total += r.n;
    if (r.err) {
      EXPECT_TRUE(r.AtEOF()) << r.err->Message();
      break;
    }
  }
  EXPECT_TRUE(resp->body->Close());
  server.join();
  EXPECT_EQ(total, kTotal);
  const long growth_kib = MaxRSSKiB() - before;
  // The limit of 48 MiB is less than half of the body, so holding all of it in memory would exceed
  // it.
  EXPECT_LT(growth_kib, 48 * 1024) << "reading 100 MiB grew the peak RSS by " << growth_kib << " KiB";
}

}  // namespace
}  // namespace spedra::mhttp
