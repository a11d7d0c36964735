// The https front end with the Versa routes, served on a free loopback
// port over a real cache store, for the proxy and tap tests: the editor is
// a raw socket client, the Versa service and storage hosts are
// FakeUpstreams, the prefetcher records what it is given, and identities
// come from a stub ("Bearer project:<id>" grants the project for an hour,
// "Bearer expired:<id>" expired a minute ago).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpservice/service.h"
#include "internal/httpservice/service_fixture.h"
#include "internal/httpservice/standard_test_peer.h"
#include "internal/httpservice/test_util.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mlog/sink.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mtime/time.h"

namespace spedra::httpservice::testing {

class RecordingPrefetcher : public Prefetcher {
 public:
  void Prefetch(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(path);
    cv_.notify_all();
  }
  // Waits until at least `n` paths came (at most 20 seconds); all so far.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return paths_.size() >= n; });
    return paths_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

struct ProxyOptions {
  int64_t versa_attempts = 3;
  mtime::Duration versa_delay = std::chrono::milliseconds(5);
  mtime::Duration versa_timeout = std::chrono::seconds(20);
  int64_t default_attempts = 3;
  mtime::Duration default_delay = std::chrono::milliseconds(5);
};

class ProxyFixture {
 public:
  explicit ProxyFixture(const std::string& versa_url, ProxyOptions opt = {}) {
    // Connection threads log while the test reads: a locked sink.
    fx.instrm = i15n::New("zoq_agent", mlog::NewTestLogger(sink), "", "", metrics::HelpMap());
    mcache::Config sc;
    sc.Instrm = fx.instrm;
    sc.OrgID = "org";
    sc.Dir = cache_dir.path();
    sc.MaxPending = 0;  // commit at every close
    sc.MinFreeBytes = -1;
    sc.EvictUntilFreeBytes = -1;
    sc.MonitorInterval = mtime::Minute;
    auto opened = mcache::Cache::New(sc);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Message());
    if (opened) store = *opened;

    fx.record->VersaEnabled = true;
    mhttp::ClientConfig vc;
    vc.Attempts = opt.versa_attempts;
    vc.Delay = opt.versa_delay;
    vc.Timeout = opt.versa_timeout;
    mhttp::ClientConfig dc;
    dc.Attempts = opt.default_attempts;
    dc.Delay = opt.default_delay;
    dc.Timeout = std::chrono::seconds(20);
    dc.ChunkSize = 65536;
    Config cfg;
    cfg.Cache = store;
    cfg.Prefetcher = prefetcher;
    // The agent's own Authorization for calls that need one (the rewriting
    // routes send it when the editor sent none).
    mhttp::Context versa_ctx =
        mhttp::ContextWithAttemptHeaderFn(mhttp::ContextWithURL(mhttp::Context(), versa_url), [] {
          mhttp::Header h;
          h.Set("Authorization", "Bearer agent");
          return h;
        });
    cfg.VersaClient = mhttp::NewClient(versa_ctx, vc);
    cfg.DefaultClient = mhttp::NewClient(mhttp::Context(), dc);
    svc = fx.Build(std::move(cfg));
    StandardTestPeer::SetParseReqAuthInfo(*svc, [](const mhttp::Request& r, const mhttp::Context& ctx,
                                                   const auth::PublicKey&, const config::Config&, mhttp::Client*) {
      auth::ReqAuthResult out;
      out.context = ctx;
      const std::string a = r.header.Get("Authorization");
      const auto now = mtime::Now().ToSystemClock();
      if (a.rfind("Bearer project:", 0) == 0) {
        out.info.ProjectID = a.substr(15);
        out.info.Expires = mtime::Time::FromSystemClock(now + std::chrono::hours(1));
      } else if (a.rfind("Bearer expired:", 0) == 0) {
        out.info.ProjectID = a.substr(15);
        out.info.Expires = mtime::Time::FromSystemClock(now - std::chrono::minutes(1));
      } else {
        out.err = merrors::Error("no token");
      }
      return out;
    });
    auto l = mnet::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    port = (*l)->Addr()->port;
    serve = std::thread([this, l = *l] { (void)svc->Serve(l); });
  }
  ~ProxyFixture() {
    (void)svc->Close();
    serve.join();
    if (store) (void)store->Cleanup();
  }

  std::string Host() const { return "agent.test:" + std::to_string(port); }

  // One request on a new connection; none when the answer did not come
  // whole (the connection ended first).
  std::optional<RawResponse> Request(const std::string& method, const std::string& target,
                                     const std::string& headers = "", const std::string& body = "",
                                     const std::string& host = "") {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? Host() : host) + "\r\n" +
                      headers + "Connection: close\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    auto res = c.Read(method == "HEAD");
    // The server closes the connection once the exchange is over, counted
    // and logged: the test then sees its whole outcome.
    EXPECT_TRUE(c.PeerClosed());
    return res;
  }

  // The log lines (all, or those with this "msg") as JSON objects.
  std::vector<nlohmann::json> LogLines(const std::string& msg = "") const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (msg.empty() || j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  double Count(const std::string& component, const std::string& name) {
    return fx.instrm->Counter(component, name)->Read();
  }

  bool Stored(const std::string& ns, const std::string& key) {
    auto f = store->Open(ns, key);
    if (!f) return false;
    (void)(*f)->Close();
    return true;
  }

  std::shared_ptr<mlog::MemorySink> sink = std::make_shared<mlog::MemorySink>();
  ServiceFixture fx;
  TempDir cache_dir;
  std::shared_ptr<mcache::Cache> store;
  std::shared_ptr<RecordingPrefetcher> prefetcher = std::make_shared<RecordingPrefetcher>();
  std::shared_ptr<Standard> svc;
  uint16_t port = 0;
  std::thread serve;
};

}  // namespace spedra::httpservice::testing
