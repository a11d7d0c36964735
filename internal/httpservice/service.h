// Standard: the agent's HTTP front end. The agent builds two from one
// record, Scheme "http" and then "https"; the protocol router hands each
// the connections it recognised (TLS already terminated), and a
// pendingherdly::ServerWorker runs each as a worker.
//
//   auto svc = httpservice::NewStandardHTTPService(cfg);
//   svc->Serve(listener);            // until Shutdown or Close
//
// Standard is the request pipeline; the routes live in groups that own
// what they work with:
//
//   DiagnosticsRoutes  health, metrics, profiling        diagnostics_routes.h
//   DashboardRoutes    dashboard files, REST API, login  dashboard_routes.h
//   TokenRoutes        the test-build token routes       token_routes.h
//   VersaProxy         the Versa proxy, its taps, the    versa_proxy.h
//                      answers from cached items
//   TransferRoutes     link rewriting and the agent's    transfer_routes.h
//                      transfer routes
//
// Every request passes through ServeHTTP: request id and version header
// (the Uniform of the default client's context), the caller's identity
// (resolved once and kept with the request, caller_identity.h), the users
// uploader, removal of the internal mark headers a client may have sent,
// the route table, then the byte meters and the exchange log chosen by the
// marks the handler left in the request's RequestState.
//
// Routes (registration order, all in registerRoutes): health, metrics and
// profiling (with the symbol lookup's POST) on both front ends; the root
// redirect, dashboard files, the dashboard's REST API and the account list
// on https, and on http unless a certificate is configured (then http
// redirects everything else to https); the token routes on https in test
// builds with local accounts; the Versa routes and the proxy for unmatched
// requests on https when VersaEnabled is on.
//
// Locks: httpServerLock_ (the server of Serve) and the service URL's lock
// (ServiceURL) are each taken alone and never held while a request runs,
// a server stops or another lock is taken; the diff tasks and the storage
// hosts lock only their own state.
//
// Thread safety: ServeHTTP runs on many connection threads at once and
// only reads the service's fields (agentHostName and url are written once
// by Serve, under their lock). Serve runs once; Shutdown and Close may be
// called from any thread. Build it with NewStandardHTTPService: connection
// threads keep it alive through a shared_ptr.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/httpservice/caller_identity.h"
#include "internal/httpservice/components.h"
#include "internal/httpservice/dashboard_routes.h"
#include "internal/httpservice/diagnostics_routes.h"
#include "internal/httpservice/request_state.h"
#include "internal/httpservice/service_config.h"
#include "internal/httpservice/service_url.h"
#include "internal/httpservice/token_routes.h"
#include "internal/httpservice/transfer_routes.h"
#include "internal/httpservice/versa_proxy.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mhttp/server.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"
#include "pkg/msync/mutex.h"
#include "pkg/pendingherdly/server.h"

namespace spedra::httpservice {

class Standard : public pendingherdly::Server, public std::enable_shared_from_this<Standard> {
 public:
  Standard(const Standard&) = delete;
  Standard& operator=(const Standard&) = delete;

  merrors::Status Close() override;
  merrors::Status Serve(mnet::ListenerPtr listener) override;
  merrors::Status Shutdown(const pendingherdly::ShutdownContext& ctx) override;

  // The handler the server calls for every request.
  void ServeHTTP(mhttp::HTTPResponseWriter& w, mhttp::Request& r);

 private:
  friend std::shared_ptr<Standard> NewStandardHTTPService(Config cfg);
  friend class StandardTestPeer;
  explicit Standard(Config cfg);
  void registerRoutes();

  // --- The pipeline's own small handlers. ---
  void routeRoot(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void redirectToHTTPS(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void globalOptions(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

  // --- Constant after construction. ---
  const bool testBuild_;
  const bool redirectHTTPToHTTPS_;
  const config::RunningConfigPtr agentCfg_;
  const std::shared_ptr<i15n::I15N> instrm_;
  mlog::Logger logger_;
  std::shared_ptr<mhttp::Logger> metaInHTTPLogger_;
  std::shared_ptr<mhttp::Logger> proxiedHTTPLogger_;
  std::shared_ptr<mhttp::Logger> inHTTPLogger_;
  // The agent's own requests towards upstream (the taps').
  std::shared_ptr<mhttp::Logger> outHTTPLogger_;
  mhttp::ClientPtr defaultClient_;
  mhttp::ClientPtr versaClient_;
  const std::shared_ptr<httpservice::UsersUploader> usersUploader_;
  // Scheme, ports, agent host name and service URL.
  std::shared_ptr<ServiceURL> url_;
  std::shared_ptr<CallerIdentity> identity_;

  std::unique_ptr<DiagnosticsRoutes> diagnostics_;
  std::unique_ptr<DashboardRoutes> dashboard_;
  std::unique_ptr<VersaProxy> versa_;
  std::unique_ptr<TransferRoutes> transfers_;  // uses versa_
  std::unique_ptr<TokenRoutes> tokens_;
  Router router_;  // calls into the groups

  std::shared_ptr<i15n::Throughput> throughputDownstreamIn_;
  std::shared_ptr<i15n::Throughput> throughputDownstreamOut_;
  std::shared_ptr<i15n::Throughput> throughputDownstreamCachedOut_;
  std::shared_ptr<i15n::Throughput> throughputUpstreamIn_;
  std::shared_ptr<i15n::Throughput> throughputUpstreamOut_;
  std::shared_ptr<i15n::Counter> metricDownstreamBytesIn_;
  std::shared_ptr<i15n::Counter> metricDownstreamBytesOut_;
  std::shared_ptr<i15n::Counter> metricDownstreamCachedBytesOut_;
  std::shared_ptr<i15n::Counter> metricUpstreamBytesIn_;
  std::shared_ptr<i15n::Counter> metricUpstreamBytesOut_;
  std::shared_ptr<i15n::Counter> metricMetaBytesIn_;
  std::shared_ptr<i15n::Counter> metricMetaBytesOut_;

  msync::Mutex httpServerLock_;
  std::shared_ptr<mhttp::HTTPServer> httpServer_ SPEDRA_GUARDED_BY(httpServerLock_);
  // A stop that came before Serve: Serve then serves nothing.
  bool stopped_ SPEDRA_GUARDED_BY(httpServerLock_) = false;
};

// Builds the front end; never fails (unreadable local accounts are logged
// and leave the token routes out).
std::shared_ptr<Standard> NewStandardHTTPService(Config cfg);

}  // namespace spedra::httpservice
