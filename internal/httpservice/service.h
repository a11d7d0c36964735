// Standard: the agent's HTTP front end. The agent builds two from one
// record, Scheme "http" and then "https"; the protocol router hands each
// the connections it recognised (TLS already terminated), and a
// pendingherdly::ServerWorker runs each as a worker.
//
//   auto svc = httpservice::NewStandardHTTPService(cfg);
//   svc->Serve(listener);            // until Shutdown or Close
//
// Every request passes through ServeHTTP: request id and version header
// (the Uniform of the default client's context), the caller's identity
// (resolved once and kept with the request), the users uploader, removal
// of the internal mark headers a client may have sent, the route table,
// then the byte meters and the exchange log chosen by the marks the
// handler left in the request's RequestState.
//
// Routes (registration order): health, metrics and profiling (with the
// symbol lookup's POST) on both front ends; the root redirect, dashboard files, the dashboard's REST API and
// the account list on https, and on http unless a certificate is
// configured (then http redirects everything else to https); the token
// routes on https in test builds with local accounts; the Versa routes and
// the proxy for unmatched requests on https when VersaEnabled is on.
//
// Thread safety: ServeHTTP runs on many connection threads at once and
// only reads the service's fields (agentHostName and url are written once
// by Serve, under their lock). Serve runs once; Shutdown and Close may be
// called from any thread. Build it with NewStandardHTTPService: connection
// threads keep it alive through a shared_ptr.
//
// Lock order: `urlLock_` and `httpServerLock_` are never held together, nor
// while a lock of the parts is taken (the HTTP server, the diff tasks, the
// storage hosts): the server is served, shut down and closed outside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "herdly/signal.h"
#include "internal/auth/auth.h"
#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "internal/config/running.h"
#include "internal/httpservice/cache_source.h"
#include "internal/httpservice/components.h"
#include "internal/httpservice/router.h"
#include "internal/httpservice/server.h"
#include "internal/httpservice/storage_hosts.h"
#include "internal/httpservice/upstream.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"
#include "pkg/pendingherdly/server.h"
#include "pkg/queue/ring_queue.h"

namespace spedra::httpservice {

// The internal request marks, by the header names clients might forge:
// ServeHTTP strips both from every incoming request. The marks themselves
// live in RequestState.
inline constexpr char streamHeader[] = "X-ZOQA-Stream";
inline constexpr char cachedHeader[] = "X-ZOQA-Cached";
inline constexpr char kStreamMeta[] = "meta";
inline constexpr char kStreamProxied[] = "proxied";
inline constexpr char kCachedMark[] = "cached";

// The notice line that opens the log route's answer when the agent logs
// to standard output only.
extern const char memOnlyInfoLogLine[];

using ConfigChange = std::function<void(config::Config&)>;

struct Config {
  // The restart route sends the graceful signal here.
  std::shared_ptr<herdly::SignalQueue> MasterShutdownChan;
  // The agent process's CPU load in whole percent (0 to 100).
  std::function<int64_t()> CPUMetrics;
  std::string PersistPath;
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<httpserviceCache> Cache;
  std::shared_ptr<httpservice::Prefetcher> Prefetcher;
  mhttp::ClientPtr DefaultClient;
  mhttp::ClientPtr VersaClient;
  // The current public key for token verification; unset: none.
  std::function<auth::PublicKey()> JWTPublicKey;
  std::shared_ptr<httpservice::UsersUploader> UsersUploader;  // optional
  // Signs the tokens of the test-build routes (RSA or EC).
  auth::PrivateKey LocalJWTPrivateKey;
  bool TestBuild = false;
  // Runs a change on the configuration file as it is now and saves it;
  // gives the save's failure.
  std::function<merrors::Status(ConfigChange)> ConfigUpdate;
  std::function<std::vector<std::string>()> RestartReasons;
  std::string Scheme;          // "http" or "https"
  std::vector<int64_t> Ports;  // the first is the HTTP port
  bool RedirectHTTPToHTTPS = false;
  std::shared_ptr<queue::RingQueue> MemLogQueue;  // optional
  config::RunningConfigPtr AgentCfg;
};

// The identity check of a request: parses once, later calls give the
// result kept in the context.
using ParseReqAuthInfoFunc =
    std::function<auth::ReqAuthResult(const mhttp::Request& request, const mhttp::Context& context,
                                      const auth::PublicKey& key, const config::Config& cfg, mhttp::Client* client)>;

class Standard : public pendingherdly::Server, public std::enable_shared_from_this<Standard> {
 public:
  Standard(const Standard&) = delete;
  Standard& operator=(const Standard&) = delete;
  ~Standard() override;

  merrors::Status Close() override;
  merrors::Status Serve(mnet::ListenerPtr listener) override;
  merrors::Status Shutdown(const pendingherdly::ShutdownContext& ctx) override;

  // The handler the server calls for every request.
  void ServeHTTP(mhttp::HTTPResponseWriter& w, mhttp::Request& r);

 private:
  friend std::shared_ptr<Standard> NewStandardHTTPService(Config cfg);
  friend class StandardTestPeer;
  friend class routeCacheSourceTap;
  friend class routeDiffTap;
  explicit Standard(Config cfg);
  void registerRoutes();
  merrors::Status add(std::string_view method, std::string_view path,
                      void (Standard::*handler)(mhttp::HTTPResponseWriter&, mhttp::Request&, RequestState&),
                      PathForm form = PathForm::kDecoded);

  // --- Service core. ---
  bool notUsingPort(int64_t port) const;
  void updateURL(murl::URL& url) const;
  std::string agentHostName() const SPEDRA_EXCLUDES(urlLock_);
  std::string url() const SPEDRA_EXCLUDES(urlLock_);
  void routeRoot(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void redirectToHTTPS(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void globalOptions(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

  // --- Health, metrics, profiling and the dashboard's API (dashboard.cpp,
  // pprof.cpp). ---
  void routeHealth(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeMetrics(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void RouteDebugPProf(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeDebugPProfSymbol(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeConfig(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void handleGetConfig(config::Config& cfg, mhttp::HTTPResponseWriter& w, RequestState& st);
  void handleUpdateConfig(config::Config& cfg, mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeLog(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeAccounts(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeRestart(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeIsRestartNeeded(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  // The configuration of this request, or none after answering 500.
  config::ConfigPtr loadConfig(mhttp::HTTPResponseWriter& w);
  bool isAuthenticated(mhttp::HTTPResponseWriter& w, mhttp::Request& r);
  bool isAuthenticatedWith(config::Config& cfg, mhttp::HTTPResponseWriter& w, mhttp::Request& r);
  bool handleUnauthorized(mhttp::HTTPResponseWriter& w);
  void sendResponseBody(std::string_view message, const std::vector<std::string>& reasons, int code,
                        mhttp::HTTPResponseWriter& w, RequestState& st);
  std::vector<std::string> currentRestartReasons() const;
  merrors::Status canAgentRestartAtPort(int64_t port) const;
  static merrors::Status isPortFree(int64_t port);

  // --- Test-build token routes (tokens.cpp). ---
  void routeAgentJWT(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeGetToken(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

  // --- The proxy to the Versa service and its taps (proxy_routes.cpp,
  // cache_source.cpp). ---
  void routeVersa(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeCacheSource(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeCacheSourceWriteFile(mhttp::HTTPResponseWriter& w, RequestState& st, mcache::File& item,
                                 std::string_view key);
  void routeDiff(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

  // --- Large-file batch and upload link rewriting (rewrite_routes.cpp). ---
  void routeLFSBatch(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeUploads(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void rewriteRoute(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st, bool batch);

  // --- The agent's transfer routes (agent_routes.cpp). ---
  void routeAgentDownloadSHA256(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeAgentUpload(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeAgentUploadSHA256(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void agentUpload(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st, bool sha256);
  // The storage link of the route's path, or none after answering 400 (bad
  // encoding, nothing, or a host this agent never rewrote for the project)
  // or 500 (no URL at all; logged under the route's name).
  std::optional<std::string> agentRouteTarget(mhttp::HTTPResponseWriter& w, RequestState& st, std::string_view route,
                                              std::string_view project);

  // --- The dashboard's web files (dashboard_files.cpp). ---
  void routeDashboardFiles(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

  // --- Constant after construction. ---
  const bool testBuild_;
  const std::shared_ptr<herdly::SignalQueue> masterShutdownChan_;
  const std::function<int64_t()> cpuMetrics_;
  const std::string persistPath_;
  const std::shared_ptr<i15n::I15N> instrm_;
  mlog::Logger logger_;
  std::shared_ptr<mhttp::Logger> metaInHTTPLogger_;
  std::shared_ptr<mhttp::Logger> proxiedHTTPLogger_;
  std::shared_ptr<mhttp::Logger> inHTTPLogger_;
  std::shared_ptr<mhttp::Logger> outHTTPLogger_;
  const std::shared_ptr<httpserviceCache> cache_;
  const std::shared_ptr<httpservice::Prefetcher> prefetcher_;
  mhttp::ClientPtr defaultClient_;
  mhttp::ClientPtr versaClient_;
  // The proxy to the Versa service (https with VersaEnabled only).
  std::shared_ptr<upstreamController> versaUpstream_;
  // Runs the background work of the diff route; stopped (and joined) by
  // Shutdown, Close and the destructor.
  std::shared_ptr<diffTasks> diffTasks_;
  // The storage hosts the transfer routes may reach, learnt from rewritten
  // answers; kept in the persist directory when the routes exist.
  std::shared_ptr<storageHosts> storageHosts_;
  std::function<auth::PublicKey()> jwtPublicKey_;
  const std::shared_ptr<httpservice::UsersUploader> usersUploader_;
  std::optional<localaccounts::Accounts> localAccounts_;
  const auth::PrivateKey localJWTPrivateKey_;
  const std::function<merrors::Status(ConfigChange)> configUpdate_;
  const std::function<std::vector<std::string>()> restartReasons_;
  const std::string scheme_;
  const std::vector<int64_t> ports_;
  const bool redirectHTTPToHTTPS_;
  const std::shared_ptr<queue::RingQueue> memLogQueue_;
  const config::RunningConfigPtr agentCfg_;
  const std::chrono::steady_clock::time_point upTime_;
  Router router_;
  std::shared_ptr<mhttp::Handler> metricsHandler_;
  ParseReqAuthInfoFunc parseReqAuthInfo_;

  std::shared_ptr<i15n::Throughput> throughputDownstreamIn_;
  std::shared_ptr<i15n::Throughput> throughputDownstreamOut_;
  std::shared_ptr<i15n::Throughput> throughputDownstreamCachedOut_;
  std::shared_ptr<i15n::Throughput> throughputUpstreamIn_;
  std::shared_ptr<i15n::Throughput> throughputUpstreamOut_;
  mcache::Metrics cacheMetrics_;
  std::shared_ptr<i15n::Counter> metricTaps_;
  std::shared_ptr<i15n::Counter> metricTapsFailed_;
  std::shared_ptr<i15n::Counter> metricRequestsIntercepted_;
  std::shared_ptr<i15n::Counter> metricDownstreamBytesIn_;
  std::shared_ptr<i15n::Counter> metricDownstreamBytesOut_;
  std::shared_ptr<i15n::Counter> metricDownstreamCachedBytesOut_;
  std::shared_ptr<i15n::Counter> metricUpstreamBytesIn_;
  std::shared_ptr<i15n::Counter> metricUpstreamBytesOut_;
  std::shared_ptr<i15n::Counter> metricMetaBytesIn_;
  std::shared_ptr<i15n::Counter> metricMetaBytesOut_;

  // --- Set once by Serve. ---
  mutable msync::Mutex urlLock_;
  std::string agentHostName_ SPEDRA_GUARDED_BY(urlLock_);
  std::string url_ SPEDRA_GUARDED_BY(urlLock_);

  msync::Mutex httpServerLock_;
  std::shared_ptr<HTTPServer> httpServer_ SPEDRA_GUARDED_BY(httpServerLock_);
  // A stop that came before Serve: Serve then serves nothing.
  bool stopped_ SPEDRA_GUARDED_BY(httpServerLock_) = false;
};

// Builds the front end; never fails (unreadable local accounts are logged
// and leave the token routes out).
std::shared_ptr<Standard> NewStandardHTTPService(Config cfg);

}  // namespace spedra::httpservice
