/*
 * Builds one HTTP front end from a Config, chooses its routes, and carries each request from
 * identity through routing to metering and logging. The constructor creates the shared helpers
 * first, then the route groups, and registers the routes last, as the handlers point into the
 * groups. ServeHTTP hands handlers a RequestState, and the marks they leave in it decide which
 * meters and which exchange log are used afterwards. Serve and the two stop calls meet through
 * stopped_ and httpServer_ under one lock, so a stop takes effect whether it comes before or after
 * Serve.
 */
#include "internal/httpservice/service.h"

#include <algorithm>
#include <utility>

#include "pkg/i15n/logger_setup.h"
#include "pkg/mhttp/answers.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/instrumented.h"
#include "pkg/mhttp/uniform.h"

namespace spedra::httpservice {
namespace {

// Records the status a handler leaves implicit: a body written without
// WriteHeader, or no answer at all, reaches the client as 200, and the
// meters and the exchange log see the same. Informational answers pass
// without counting as the status.
class StatusWriter : public mhttp::HTTPResponseWriter {
 public:
  explicit StatusWriter(mhttp::ResponseWriter& w) : w_(w) {}

  mhttp::Header& Header() override { return w_.Header(); }
  // The first final status wins and later ones are dropped. A 103 goes to the wrapped writer and
  // leaves wrote_ false, so a 200 can still follow; 101 is excluded because it is itself the final
  // answer to an upgrade.
  void WriteHeader(int code) override {
    if (code >= 100 && code < 200 && code != 101) {
      w_.Wrapped().WriteHeader(code);
      return;
    }
    if (wrote_) return;
    wrote_ = true;
    w_.WriteHeader(code);
  }
  mhttp::IOResult Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    return w_.Write(data);
  }
  // For handlers that return without writing anything. ServeHTTP calls it before reading the
  // status and the header time.
  void EnsureStatus() {
    if (!wrote_) WriteHeader(200);
  }

 private:
  // Not owned: the ResponseWriter has to outlive this object, which holds in ServeHTTP because it
  // is declared first.
  mhttp::ResponseWriter& w_;
  bool wrote_ = false;
};

// Returns a client whose default context is the inner client's context plus the logger, so what
// that context already carries, such as the Uniform that ServeHTTP looks up, stays available. A
// null client is replaced by a new one.
mhttp::ClientPtr WithLogger(const mhttp::ClientPtr& client, const mlog::Logger& logger) {
  mhttp::ClientPtr inner = client ? client : mhttp::NewClient(mhttp::Context(), std::nullopt);
  return mhttp::NewContextualClient(mhttp::ContextWithLogger(inner->DefaultContext(), logger), inner);
}

// The system clock can be set back between two readings. A negative span becomes 0 here, as
// converting it to unsigned would turn it into an enormous duration.
uint64_t Nanos(std::chrono::system_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// A route handler of a group.
template <typename Group>
Handle Bind(Group* group, void (Group::*handler)(mhttp::HTTPResponseWriter&, mhttp::Request&, RequestState&)) {
  // Captures the group as a plain pointer, so the group must live as long as the router that holds
  // the handler. Standard ensures this by owning both and declaring router_ after the groups,
  // which destroys it first.
  return [group, handler](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
    (group->*handler)(w, r, st);
  };
}

}  // namespace

// The constructor is private, which rules out std::make_shared. The object has to be owned by a
// shared_ptr, because Serve relies on weak_from_this.
std::shared_ptr<Standard> NewStandardHTTPService(Config cfg) {
  return std::shared_ptr<Standard>(new Standard(std::move(cfg)));
}

// A null AgentCfg or Instrm is replaced by a default, so the rest of the class uses both without
// checks. A null UsersUploader is kept and tested for on each request.
Standard::Standard(Config cfg)
    : testBuild_(cfg.TestBuild),
      redirectHTTPToHTTPS_(cfg.RedirectHTTPToHTTPS),
      agentCfg_(cfg.AgentCfg ? cfg.AgentCfg : std::make_shared<config::RunningConfig>(*config::NewConfig())),
      instrm_(cfg.Instrm ? cfg.Instrm : i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {})),
      usersUploader_(cfg.UsersUploader) {
  // The groups take what they work with from the record.
  cfg.AgentCfg = agentCfg_;
  cfg.Instrm = instrm_;
  logger_ =
      instrm_->Logger().With({mlog::String("component", "httpservice"), mlog::Uint("subprocess_id", i15n::NewID())});
  // ServeHTTP picks one of the first three for each exchange; the "out" logger goes to VersaProxy.
  metaInHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "meta", "in");
  proxiedHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "proxied", "");
  inHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "in", "");
  outHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "out", "");
  // The clients are wrapped before identity_ and the groups are created, so that those receive the
  // versions carrying this service's logger.
  defaultClient_ = WithLogger(cfg.DefaultClient, logger_);
  versaClient_ = WithLogger(cfg.VersaClient, logger_);
  // The host name is read from the running config once, here. A later change of AgentHostName does
  // not reach this service, whereas LastUsedIP is read when Serve starts.
  url_ = std::make_shared<ServiceURL>(cfg.Scheme, cfg.Ports, agentCfg_->Load()->AgentHostName);
  identity_ = std::make_shared<CallerIdentity>(cfg.JWTPublicKey, agentCfg_, defaultClient_);

  throughputDownstreamIn_ = instrm_->Throughput("downstream", "bytes_in_persec");
  throughputDownstreamOut_ = instrm_->Throughput("downstream", "bytes_out_persec");
  throughputDownstreamCachedOut_ = instrm_->Throughput("downstream", "cached_bytes_out_persec");
  throughputUpstreamIn_ = instrm_->Throughput("upstream", "bytes_in_persec");
  throughputUpstreamOut_ = instrm_->Throughput("upstream", "bytes_out_persec");
  metricDownstreamBytesIn_ = instrm_->Counter("downstream", "bytes_in");
  metricDownstreamBytesOut_ = instrm_->Counter("downstream", "bytes_out");
  metricDownstreamCachedBytesOut_ = instrm_->Counter("downstream", "cached_bytes_out");
  metricUpstreamBytesIn_ = instrm_->Counter("upstream", "bytes_in");
  metricUpstreamBytesOut_ = instrm_->Counter("upstream", "bytes_out");
  metricMetaBytesIn_ = instrm_->Counter("meta", "bytes_in");
  metricMetaBytesOut_ = instrm_->Counter("meta", "bytes_out");

  diagnostics_ = std::make_unique<DiagnosticsRoutes>(cfg.CPUMetrics, *instrm_);
  dashboard_ = std::make_unique<DashboardRoutes>(cfg, logger_, url_);
  versa_ = std::make_unique<VersaProxy>(cfg, logger_, *instrm_, versaClient_, defaultClient_, outHTTPLogger_, identity_,
                                        url_);
  // Takes a reference to *versa_, so the proxy has to be created before it.
  transfers_ = std::make_unique<TransferRoutes>(cfg, logger_, *instrm_, defaultClient_, versaClient_, url_, *versa_);
  tokens_ = std::make_unique<TokenRoutes>(cfg, logger_, identity_);
  // Has to come last: it takes pointers from all the groups and asks tokens_ whether there are
  // accounts.
  registerRoutes();
}

// Collects the routes that apply to this scheme and configuration, adds them to the router, then
// sets what happens to unmatched requests. It runs once, during construction, so later changes to
// the config or the accounts file do not alter the route set.
void Standard::registerRoutes() {
  router_.global_options = Bind(this, &Standard::globalOptions);
  struct Route {
    const char* method;
    const char* path;
    Handle handle;
    // The transfer routes read their key from the escaped path, so that an
    // object name holding "/" (sent as "%2F") stays whole.
    mhttp::PathForm form = mhttp::PathForm::kDecoded;
  };
  DiagnosticsRoutes* diagnostics = diagnostics_.get();
  DashboardRoutes* dashboard = dashboard_.get();
  TokenRoutes* tokens = tokens_.get();
  VersaProxy* versa = versa_.get();
  TransferRoutes* transfers = transfers_.get();
  const std::string& scheme = url_->scheme();
  std::vector<Route> routes = {
      {"GET", "/api/agent-health", Bind(diagnostics, &DiagnosticsRoutes::routeHealth)},
      {"GET", "/metrics", Bind(diagnostics, &DiagnosticsRoutes::routeMetrics)},
      {"GET", "/debug/pprof/*name", Bind(diagnostics, &DiagnosticsRoutes::RouteDebugPProf)},
      // pprof sends the addresses it wants named in a POST body.
      {"POST", "/debug/pprof/symbol", Bind(diagnostics, &DiagnosticsRoutes::routeDebugPProfSymbol)},
  };
  // On http with the redirect on, these paths are left unregistered on purpose: only then do they
  // fall through to not_found, which sends them to https.
  if (scheme == "https" || !redirectHTTPToHTTPS_) {
    routes.insert(routes.end(),
                  {
                      {"GET", "/", Bind(this, &Standard::routeRoot)},
                      {"GET", "/dashboard/*filepath", Bind(dashboard, &DashboardRoutes::routeDashboardFiles)},
                      {"POST", "/restart", Bind(dashboard, &DashboardRoutes::routeRestart)},
                      {"GET", "/restart", Bind(dashboard, &DashboardRoutes::routeIsRestartNeeded)},
                      {"GET", "/api/config", Bind(dashboard, &DashboardRoutes::routeConfig)},
                      {"POST", "/api/config", Bind(dashboard, &DashboardRoutes::routeConfig)},
                      {"GET", "/api/logs", Bind(dashboard, &DashboardRoutes::routeLog)},
                      {"GET", "/api/accounts", Bind(dashboard, &DashboardRoutes::routeAccounts)},
                  });
  }
  // All three conditions are needed. A test build without local accounts answers these paths like
  // unknown ones.
  if (scheme == "https" && testBuild_ && tokens->HasAccounts()) {
    routes.insert(routes.end(),
                  {
                      {"GET", "/api/agent-jwt", Bind(tokens, &TokenRoutes::routeAgentJWT)},
                      {"GET", "/api/v1/projects/:project_id/get_token", Bind(tokens, &TokenRoutes::routeGetToken)},
                  });
  }
  // Kept in a constant because the running config can change: the Versa routes and the fallback
  // below must rest on the same reading.
  const bool versa_routes = scheme == "https" && agentCfg_->Load()->VersaEnabled;
  if (versa_routes) {
    routes.insert(
        routes.end(),
        {
            {"POST", "/api/projects/:project_id/uploads", Bind(transfers, &TransferRoutes::routeUploads)},
            {"GET", "/agent-download-sha256/:project_id/:sha256/*original_url",
             Bind(transfers, &TransferRoutes::routeAgentDownloadSHA256), mhttp::PathForm::kEscaped},
            {"PUT", "/agent-upload/:project_id/:md5/*original_url", Bind(transfers, &TransferRoutes::routeAgentUpload),
             mhttp::PathForm::kEscaped},
            {"PUT", "/agent-upload-sha256/:project_id/:sha256/*original_url",
             Bind(transfers, &TransferRoutes::routeAgentUploadSHA256), mhttp::PathForm::kEscaped},
            {"GET", "/api/projects/:project_id/cache/source/:md5", Bind(versa, &VersaProxy::routeCacheSource)},
            {"GET", "/api/projects/:project_id/branches/:branch_id/revisions/:revision_id/diff",
             Bind(versa, &VersaProxy::routeDiff)},
            {"POST", "/api/projects/:project_id/git.git/info/lfs/objects/batch",
             Bind(transfers, &TransferRoutes::routeLFSBatch)},
        });
  }
  for (Route& route : routes) {
    // A route the router refuses is logged and skipped, and the remaining ones are still added.
    // The handler is moved out, so the list is of no use afterwards.
    if (auto st = router_.Add(route.method, route.path, std::move(route.handle), route.form); !st) {
      logger_.Error("route registration error", {mlog::Err(st.error())});
    }
  }
  if (versa_routes) {
    // A path known here under other methods may still be meant for Versa. With this off, PUT
    // /api/config goes to the proxy instead of being answered with 405.
    router_.handle_method_not_allowed = false;
    router_.not_found = Bind(versa, &VersaProxy::routeVersa);
  } else if (scheme == "http" && redirectHTTPToHTTPS_) {
    // Only unmatched paths get here. The 405 handling stays on, so HEAD /metrics is refused rather
    // than redirected.
    router_.not_found = Bind(this, &Standard::redirectToHTTPS);
  }
}

// --- Small handlers ------------------------------------------------------------------

void Standard::routeRoot(mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState&) {
  // A relative target keeps the scheme, host and port the client is already using.
  w.Header().Set("Location", "/dashboard/");
  w.WriteHeader(302);
}

void Standard::redirectToHTTPS(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState&) {
  // Without an agent host name the redirect goes to the host the client sent, port included.
  std::string target = r.host;
  const std::string name = url_->agentHostName();
  const std::vector<int64_t>& ports = url_->ports();
  if (!name.empty()) {
    auto hostport = mnet::SplitHostPort(r.host);
    if (hostport) {
      // Keeps the client's port, since http and https connections can arrive on the same one:
      // "anything:8080" becomes "agent.test:8080".
      target = name + ":" + hostport->second;
    } else if (url_->notUsingPort(443) && !ports.empty()) {
      // The Host header had no port. With ports {8080} the target is "agent.test:8080"; with {80,
      // 443} the name alone is enough, because 443 is the default for https.
      target = name + ":" + std::to_string(ports[0]);
    } else {
      target = name;
    }
  }
  // The path as it travels (escaped): a decoded one could put blanks or
  // line breaks into the Location.
  std::string location = "https://" + target + r.url.EscapedPath();
  // The query is appended as received, without decoding it or encoding it again.
  if (!r.url.raw_query.empty()) location += "?" + r.url.raw_query;
  mhttp::Redirect(w, r, location, 301);
}

void Standard::globalOptions(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState&) {
  if (!r.header.Get("Access-Control-Request-Method").empty()) {
    mhttp::Header& h = w.Header();
    // The router has already put the path's methods into Allow when this handler runs, so the CORS
    // list is a copy of it.
    h.Set("Access-Control-Allow-Methods", h.Get("Allow"));
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Max-Age", "1728000");  // 20 days
  }
  w.WriteHeader(204);
}

// --- Every request -------------------------------------------------------------------

void Standard::ServeHTTP(mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
  // Taken before any other work, so the logged durations include resolving the caller.
  const auto start = std::chrono::system_clock::now();
  url_->updateURL(r.url);
  std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(defaultClient_->DefaultContext());
  uniform->Request(r, "");
  // The id header is read only after uniform->Request has dealt with the request. This writer also
  // counts the bytes and notes the status and header time used further down.
  std::unique_ptr<mhttp::ResponseWriter> rw = uniform->ResponseWriter(w, r.header.Get(mhttp::IDHeader));
  StatusWriter sw(*rw);

  RequestState st;
  // The resolved context goes back into the RequestState, so handlers find the caller there and
  // need not resolve it again.
  auth::ReqAuthResult who = identity_->Resolve(r, st.context);
  st.context = std::move(who.context);
  // Runs before routing, so callers are recorded even if their request ends as a redirect or a
  // 404.
  if (usersUploader_) usersUploader_->RecordAuthInfo(r.remote_addr, r.header.Get("X-Forwarded-For"), who.info);
  r.header.Del(streamHeader);
  r.header.Del(cachedHeader);

  router_.ServeHTTP(sw, r, st);
  if (st.aborted) {
    // A copy broke midway: the editor must see an incomplete answer, and
    // an exchange that did not happen is neither counted nor logged.
    mhttp::AbortResponse(w);
    return;
  }
  // Needed before the readings below: a handler that wrote nothing would otherwise have no status
  // to log and no header time.
  sw.EnsureStatus();

  const auto now = std::chrono::system_clock::now();
  const auto header_started = rw->HeaderStarted();
  // The time from the start of the header to the end, used for the throughput meters. If the
  // header starts 30 ms after the request and the answer ends at 80 ms, this is 50 ms, while the
  // log gets 30 ms and 80 ms.
  const uint64_t body_ns = Nanos(now - header_started);
  // Only a body of type mhttp::Body knows its byte count. A null body or one of another type
  // counts as 0 bytes in.
  const auto* counted = dynamic_cast<const mhttp::Body*>(r.body.get());
  const int64_t n_in_signed = counted != nullptr ? counted->ByteCount() : 0;
  const uint64_t n_in = static_cast<uint64_t>(std::max<int64_t>(n_in_signed, 0));
  const uint64_t n_out = static_cast<uint64_t>(std::max<int64_t>(rw->ByteCount(), 0));
  const bool from_cache = st.cached == kCachedMark;

  std::shared_ptr<mhttp::Logger> exchange_log;
  std::vector<mlog::Field> extra;
  // Meta exchanges have counters of their own and are left out of the downstream figures and the
  // throughput meters.
  if (st.stream == kStreamMeta) {
    metricMetaBytesIn_->Add(static_cast<double>(n_in));
    metricMetaBytesOut_->Add(static_cast<double>(n_out));
    exchange_log = metaInHTTPLogger_;
  } else {
    metricDownstreamBytesIn_->Add(static_cast<double>(n_in));
    throughputDownstreamIn_->Add(n_in, body_ns);
    // Cached bytes are counted in addition to the downstream total, not instead of it: 1000 bytes
    // from the cache add 1000 to both counters.
    if (from_cache) {
      metricDownstreamCachedBytesOut_->Add(static_cast<double>(n_out));
      throughputDownstreamCachedOut_->Add(n_out, body_ns);
      extra.push_back(mlog::Bool("from_cache", true));
    }
    metricDownstreamBytesOut_->Add(static_cast<double>(n_out));
    throughputDownstreamOut_->Add(n_out, body_ns);
    // The directions swap for upstream: what the client sent went out to upstream, and what it
    // received came in from there. A request of 200 bytes with an answer of 5000 adds 200 to
    // upstream out and 5000 to upstream in.
    if (st.stream == kStreamProxied) {
      metricUpstreamBytesOut_->Add(static_cast<double>(n_in));
      throughputUpstreamOut_->Add(n_in, body_ns);
      metricUpstreamBytesIn_->Add(static_cast<double>(n_out));
      throughputUpstreamIn_->Add(n_out, body_ns);
      exchange_log = proxiedHTTPLogger_;
    } else {
      exchange_log = inHTTPLogger_;
    }
  }
  exchange_log->LogFromServer(*rw, r, rw->StatusCode(), mtime::Duration(header_started - start),
                              mtime::Duration(now - start), std::nullopt, extra);
}

// --- Serving -------------------------------------------------------------------------

merrors::Status Standard::Serve(mnet::ListenerPtr listener) {
  std::string host = agentCfg_->Load()->LastUsedIP;
  if (host.empty()) {
    auto addr = listener->Addr();
    host = addr ? addr->ip : "";
    if (host.empty() || host == "::") host = "127.0.0.1";
  }
  // Done before the server exists, so requests find the final URL, and before httpServerLock_ is
  // taken, so the two locks are not nested.
  const std::string service_url = url_->Fix(host);
  std::shared_ptr<mhttp::HTTPServer> server;
  {
    msync::MutexLock lock(&httpServerLock_);
    // Checked under the same lock that publishes httpServer_. Either the stop came first and is
    // seen here, or it comes later and finds the server to stop.
    if (stopped_) return {};
    // The service owns the server, so a shared_ptr in the handler would form a cycle and keep both
    // alive forever. Locking the weak pointer holds the service for the length of one request;
    // once it is gone, requests get 503.
    std::weak_ptr<Standard> weak = weak_from_this();
    httpServer_ = std::make_shared<mhttp::HTTPServer>(
        [weak](mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
          if (auto self = weak.lock()) {
            self->ServeHTTP(w, r);
          } else {
            mhttp::Error(w, "Service Unavailable", 503);
          }
        },
        logger_);
    // The local copy lets the blocking Serve below run without the lock, which Shutdown and Close
    // need in order to reach the server.
    server = httpServer_;
  }
  logger_.Info("handling " + url_->scheme() + " connections", {mlog::String("url", service_url)});
  auto st = server->Serve(listener);
  logger_.Info("no longer handling " + url_->scheme() + " connections");
  return st;
}

merrors::Status Standard::Shutdown(const pendingherdly::ShutdownContext& ctx) {
  std::shared_ptr<mhttp::HTTPServer> server;
  {
    msync::MutexLock lock(&httpServerLock_);
    stopped_ = true;
    server = httpServer_;
  }
  // Requests end first: a diff answer served during the stop still queues
  // its task, which the stop of the tasks then drops.
  merrors::Status st;
  // Before Serve there is no server, and the default status reports success. A failed shutdown is
  // returned to the caller, but the Versa tasks are stopped regardless.
  if (server) st = server->Shutdown(ctx);
  versa_->Stop();
  return st;
}

merrors::Status Standard::Close() {
  std::shared_ptr<mhttp::HTTPServer> server;
  {
    msync::MutexLock lock(&httpServerLock_);
    stopped_ = true;
    server = httpServer_;
  }
  merrors::Status st;
  // Follows the same order as Shutdown, but closes the server without a context to bound the wait.
  // It may follow a Shutdown, in which case versa_->Stop runs a second time.
  if (server) st = server->Close();
  versa_->Stop();
  return st;
}

}  // namespace spedra::httpservice
