#include "internal/httpservice/service.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/httpservice/answers.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/instrumented.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::httpservice {
namespace {

// Records the status a handler leaves implicit: a body written without
// WriteHeader, or no answer at all, reaches the client as 200, and the
// meters and the exchange log see the same. Informational answers pass
// without counting as the status.
class statusWriter : public mhttp::HTTPResponseWriter {
 public:
  explicit statusWriter(mhttp::ResponseWriter& w) : w_(w) {}

  mhttp::Header& Header() override { return w_.Header(); }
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
  void EnsureStatus() {
    if (!wrote_) WriteHeader(200);
  }

 private:
  mhttp::ResponseWriter& w_;
  bool wrote_ = false;
};

mhttp::ClientPtr WithLogger(const mhttp::ClientPtr& client, const mlog::Logger& logger) {
  mhttp::ClientPtr inner = client ? client : mhttp::NewClient(mhttp::Context(), std::nullopt);
  return mhttp::NewContextualClient(mhttp::ContextWithLogger(inner->DefaultContext(), logger), inner);
}

uint64_t Nanos(std::chrono::system_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

}  // namespace

const char memOnlyInfoLogLine[] =
    R"({"msg":"These logs are only since the last restart as the spedra is running with --log-stdout enabled. )"
    R"(Older logs will be available if stdout logging is being persisted via some other method, such as docker )"
    R"(logging stdout."})";

std::shared_ptr<Standard> NewStandardHTTPService(Config cfg) {
  return std::shared_ptr<Standard>(new Standard(std::move(cfg)));
}

Standard::Standard(Config cfg)
    : testBuild_(cfg.TestBuild),
      masterShutdownChan_(std::move(cfg.MasterShutdownChan)),
      cpuMetrics_(std::move(cfg.CPUMetrics)),
      persistPath_(std::move(cfg.PersistPath)),
      instrm_(cfg.Instrm ? std::move(cfg.Instrm) : i15n::New("zoq_agent", mlog::Logger::Nop(), "", "", {})),
      cache_(std::move(cfg.Cache)),
      prefetcher_(std::move(cfg.Prefetcher)),
      usersUploader_(std::move(cfg.UsersUploader)),
      localJWTPrivateKey_(std::move(cfg.LocalJWTPrivateKey)),
      configUpdate_(std::move(cfg.ConfigUpdate)),
      restartReasons_(std::move(cfg.RestartReasons)),
      scheme_(std::move(cfg.Scheme)),
      ports_(std::move(cfg.Ports)),
      redirectHTTPToHTTPS_(cfg.RedirectHTTPToHTTPS),
      memLogQueue_(std::move(cfg.MemLogQueue)),
      agentCfg_(cfg.AgentCfg ? std::move(cfg.AgentCfg) : std::make_shared<config::RunningConfig>(*config::NewConfig())),
      upTime_(std::chrono::steady_clock::now()) {
  logger_ =
      instrm_->Logger().With({mlog::String("component", "httpservice"), mlog::Uint("subprocess_id", i15n::NewID())});
  metaInHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "meta", "in");
  proxiedHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "proxied", "");
  inHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "in", "");
  outHTTPLogger_ = mhttp::HTTPLogger(*instrm_, "out", "");
  defaultClient_ = WithLogger(cfg.DefaultClient, logger_);
  versaClient_ = WithLogger(cfg.VersaClient, logger_);
  if (scheme_ == "https") {
    versaUpstream_ = newUpstreamController(mhttp::URLFromContext(versaClient_->DefaultContext()),
                                           versaClient_->Timeout(), versaClient_->KeepAlive(),
                                           versaClient_->InsecureSkipVerify(), versaClient_->AutoEnableHTTP2());
    versaUpstream_->setTransport(std::make_shared<upstreamTransport>(
        versaUpstream_->getTransport(), versaClient_->Attempts(), versaClient_->Delay(), logger_));
    diffTasks_ = std::make_shared<diffTasks>(logger_);
  }
  if (scheme_ == "https" && agentCfg_->Load()->VersaEnabled && !persistPath_.empty()) {
    storageHosts_ = storageHosts::Open(mfilepath::Join({persistPath_, std::string(kStorageHostsFileName)}), logger_);
  } else {
    storageHosts_ = std::make_shared<storageHosts>();
  }

  throughputDownstreamIn_ = instrm_->Throughput("downstream", "bytes_in_persec");
  throughputDownstreamOut_ = instrm_->Throughput("downstream", "bytes_out_persec");
  throughputDownstreamCachedOut_ = instrm_->Throughput("downstream", "cached_bytes_out_persec");
  throughputUpstreamIn_ = instrm_->Throughput("upstream", "bytes_in_persec");
  throughputUpstreamOut_ = instrm_->Throughput("upstream", "bytes_out_persec");
  cacheMetrics_ = mcache::NewMetrics(*instrm_, "http");
  metricTaps_ = instrm_->Counter("tap", "successes");
  metricTapsFailed_ = instrm_->Counter("tap", "failures");
  metricRequestsIntercepted_ = instrm_->Counter("requests", "intercepted");
  metricDownstreamBytesIn_ = instrm_->Counter("downstream", "bytes_in");
  metricDownstreamBytesOut_ = instrm_->Counter("downstream", "bytes_out");
  metricDownstreamCachedBytesOut_ = instrm_->Counter("downstream", "cached_bytes_out");
  metricUpstreamBytesIn_ = instrm_->Counter("upstream", "bytes_in");
  metricUpstreamBytesOut_ = instrm_->Counter("upstream", "bytes_out");
  metricMetaBytesIn_ = instrm_->Counter("meta", "bytes_in");
  metricMetaBytesOut_ = instrm_->Counter("meta", "bytes_out");

  {
    msync::MutexLock lock(&urlLock_);
    agentHostName_ = agentCfg_->Load()->AgentHostName;
  }
  parseReqAuthInfo_ = auth::ParseReqAuthInfo;
  jwtPublicKey_ = cfg.JWTPublicKey ? std::move(cfg.JWTPublicKey) : [] { return auth::PublicKey(); };

  if (testBuild_) {
    auto accounts = localaccounts::ReadAccounts(mfilepath::Join({persistPath_, "accounts.cfg"}));
    if (!accounts) {
      logger_.Error("could not load local accounts", {mlog::Err(accounts.error())});
    } else {
      localAccounts_ = std::move(*accounts);
    }
  }
  metricsHandler_ = mhttp::NewMetricsHTTPHandler(instrm_->MetricsHTTPHandler());
  registerRoutes();
}

Standard::~Standard() {
  if (diffTasks_) diffTasks_->Stop();
}

merrors::Status Standard::add(std::string_view method, std::string_view path,
                              void (Standard::*handler)(mhttp::HTTPResponseWriter&, mhttp::Request&, RequestState&),
                              PathForm form) {
  return router_.Add(
      method, path,
      [this, handler](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
        (this->*handler)(w, r, st);
      },
      form);
}

void Standard::registerRoutes() {
  router_.global_options = [this](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
    globalOptions(w, r, st);
  };
  struct Route {
    const char* method;
    const char* path;
    void (Standard::*handler)(mhttp::HTTPResponseWriter&, mhttp::Request&, RequestState&);
    // The transfer routes read their key from the escaped path, so that an
    // object name holding "/" (sent as "%2F") stays whole.
    PathForm form = PathForm::kDecoded;
  };
  std::vector<Route> routes = {
      {"GET", "/api/agent-health", &Standard::routeHealth},
      {"GET", "/metrics", &Standard::routeMetrics},
      {"GET", "/debug/pprof/*name", &Standard::RouteDebugPProf},
      // pprof sends the addresses it wants named in a POST body.
      {"POST", "/debug/pprof/symbol", &Standard::routeDebugPProfSymbol},
  };
  if (scheme_ == "https" || !redirectHTTPToHTTPS_) {
    routes.insert(routes.end(), {
                                    {"GET", "/", &Standard::routeRoot},
                                    {"GET", "/dashboard/*filepath", &Standard::routeDashboardFiles},
                                    {"POST", "/restart", &Standard::routeRestart},
                                    {"GET", "/restart", &Standard::routeIsRestartNeeded},
                                    {"GET", "/api/config", &Standard::routeConfig},
                                    {"POST", "/api/config", &Standard::routeConfig},
                                    {"GET", "/api/logs", &Standard::routeLog},
                                    {"GET", "/api/accounts", &Standard::routeAccounts},
                                });
  }
  if (scheme_ == "https" && testBuild_ && localAccounts_ && !localAccounts_->empty()) {
    routes.insert(routes.end(), {
                                    {"GET", "/api/agent-jwt", &Standard::routeAgentJWT},
                                    {"GET", "/api/v1/projects/:project_id/get_token", &Standard::routeGetToken},
                                });
  }
  const bool versa = scheme_ == "https" && agentCfg_->Load()->VersaEnabled;
  if (versa) {
    routes.insert(
        routes.end(),
        {
            {"POST", "/api/projects/:project_id/uploads", &Standard::routeUploads},
            {"GET", "/agent-download-sha256/:project_id/:sha256/*original_url", &Standard::routeAgentDownloadSHA256,
             PathForm::kEscaped},
            {"PUT", "/agent-upload/:project_id/:md5/*original_url", &Standard::routeAgentUpload, PathForm::kEscaped},
            {"PUT", "/agent-upload-sha256/:project_id/:sha256/*original_url", &Standard::routeAgentUploadSHA256,
             PathForm::kEscaped},
            {"GET", "/api/projects/:project_id/cache/source/:md5", &Standard::routeCacheSource},
            {"GET", "/api/projects/:project_id/branches/:branch_id/revisions/:revision_id/diff", &Standard::routeDiff},
            {"POST", "/api/projects/:project_id/git.git/info/lfs/objects/batch", &Standard::routeLFSBatch},
        });
  }
  for (const Route& route : routes) {
    if (auto st = add(route.method, route.path, route.handler, route.form); !st) {
      logger_.Error("route registration error", {mlog::Err(st.error())});
    }
  }
  if (versa) {
    router_.handle_method_not_allowed = false;
    router_.not_found = [this](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
      routeVersa(w, r, st);
    };
  } else if (scheme_ == "http" && redirectHTTPToHTTPS_) {
    router_.not_found = [this](mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
      redirectToHTTPS(w, r, st);
    };
  }
}

// --- Service URL ---------------------------------------------------------------------

bool Standard::notUsingPort(int64_t port) const {
  return std::find(ports_.begin(), ports_.end(), port) == ports_.end();
}

std::string Standard::agentHostName() const {
  msync::MutexLock lock(&urlLock_);
  return agentHostName_;
}

std::string Standard::url() const {
  msync::MutexLock lock(&urlLock_);
  return url_;
}

void Standard::updateURL(murl::URL& u) const {
  u.scheme = scheme_;
  if (u.host.empty()) {
    u.host = agentHostName();
    if (!ports_.empty()) u.host += ":" + std::to_string(ports_[0]);
  }
}

// --- Small handlers ------------------------------------------------------------------

void Standard::routeRoot(mhttp::HTTPResponseWriter& w, mhttp::Request&, RequestState&) {
  w.Header().Set("Location", "/dashboard/");
  w.WriteHeader(302);
}

void Standard::redirectToHTTPS(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState&) {
  std::string target = r.host;
  const std::string name = agentHostName();
  if (!name.empty()) {
    auto hostport = mnet::SplitHostPort(r.host);
    if (hostport) {
      target = name + ":" + hostport->second;
    } else if (notUsingPort(443) && !ports_.empty()) {
      target = name + ":" + std::to_string(ports_[0]);
    } else {
      target = name;
    }
  }
  // The path as it travels (escaped): a decoded one could put blanks or
  // line breaks into the Location.
  std::string location = "https://" + target + r.url.EscapedPath();
  if (!r.url.raw_query.empty()) location += "?" + r.url.raw_query;
  Redirect(w, r, location, 301);
}

void Standard::globalOptions(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState&) {
  if (!r.header.Get("Access-Control-Request-Method").empty()) {
    mhttp::Header& h = w.Header();
    h.Set("Access-Control-Allow-Methods", h.Get("Allow"));
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Max-Age", "1728000");  // 20 days
  }
  w.WriteHeader(204);
}

// --- Every request -------------------------------------------------------------------

void Standard::ServeHTTP(mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
  const auto start = std::chrono::system_clock::now();
  updateURL(r.url);
  std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(defaultClient_->DefaultContext());
  uniform->Request(r, "");
  std::unique_ptr<mhttp::ResponseWriter> rw = uniform->ResponseWriter(w, r.header.Get(mhttp::IDHeader));
  statusWriter sw(*rw);

  RequestState st;
  std::shared_ptr<const config::Config> cfg = agentCfg_->Load();
  auth::ReqAuthResult who = parseReqAuthInfo_(r, st.context, jwtPublicKey_(), *cfg, defaultClient_.get());
  st.context = std::move(who.context);
  if (usersUploader_) usersUploader_->RecordAuthInfo(r.remote_addr, r.header.Get("X-Forwarded-For"), who.info);
  r.header.Del(streamHeader);
  r.header.Del(cachedHeader);

  router_.ServeHTTP(sw, r, st);
  if (st.aborted) {
    // A copy broke midway: the editor must see an incomplete answer, and
    // an exchange that did not happen is neither counted nor logged.
    AbortResponse(w);
    return;
  }
  sw.EnsureStatus();

  const auto now = std::chrono::system_clock::now();
  const auto header_started = rw->HeaderStarted();
  const uint64_t body_ns = Nanos(now - header_started);
  const auto* counted = dynamic_cast<const mhttp::Body*>(r.body.get());
  const int64_t n_in_signed = counted != nullptr ? counted->ByteCount() : 0;
  const uint64_t n_in = static_cast<uint64_t>(std::max<int64_t>(n_in_signed, 0));
  const uint64_t n_out = static_cast<uint64_t>(std::max<int64_t>(rw->ByteCount(), 0));
  const bool from_cache = st.cached == kCachedMark;

  std::shared_ptr<mhttp::Logger> exchange_log;
  std::vector<mlog::Field> extra;
  if (st.stream == kStreamMeta) {
    metricMetaBytesIn_->Add(static_cast<double>(n_in));
    metricMetaBytesOut_->Add(static_cast<double>(n_out));
    exchange_log = metaInHTTPLogger_;
  } else {
    metricDownstreamBytesIn_->Add(static_cast<double>(n_in));
    throughputDownstreamIn_->Add(n_in, body_ns);
    if (from_cache) {
      metricDownstreamCachedBytesOut_->Add(static_cast<double>(n_out));
      throughputDownstreamCachedOut_->Add(n_out, body_ns);
      extra.push_back(mlog::Bool("from_cache", true));
    }
    metricDownstreamBytesOut_->Add(static_cast<double>(n_out));
    throughputDownstreamOut_->Add(n_out, body_ns);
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
  std::string service_url;
  {
    msync::MutexLock lock(&urlLock_);
    if (!agentHostName_.empty()) {
      host = agentHostName_;
    } else {
      agentHostName_ = host;
    }
    url_ = scheme_ + "://" + host;
    if (((scheme_ == "http" && notUsingPort(80)) || (scheme_ == "https" && notUsingPort(443))) && !ports_.empty()) {
      url_ += ":" + std::to_string(ports_[0]);
    }
    service_url = url_;
  }
  std::shared_ptr<HTTPServer> server;
  {
    msync::MutexLock lock(&httpServerLock_);
    if (stopped_) return {};
    std::weak_ptr<Standard> weak = weak_from_this();
    httpServer_ = std::make_shared<HTTPServer>(
        [weak](mhttp::HTTPResponseWriter& w, mhttp::Request& r) {
          if (auto self = weak.lock()) {
            self->ServeHTTP(w, r);
          } else {
            Error(w, "Service Unavailable", 503);
          }
        },
        logger_);
    server = httpServer_;
  }
  logger_.Info("handling " + scheme_ + " connections", {mlog::String("url", service_url)});
  auto st = server->Serve(listener);
  logger_.Info("no longer handling " + scheme_ + " connections");
  return st;
}

merrors::Status Standard::Shutdown(const pendingherdly::ShutdownContext& ctx) {
  std::shared_ptr<HTTPServer> server;
  {
    msync::MutexLock lock(&httpServerLock_);
    stopped_ = true;
    server = httpServer_;
  }
  // Requests end first: a diff answer served during the stop still queues
  // its task, which the stop of the tasks then drops.
  merrors::Status st;
  if (server) st = server->Shutdown(ctx);
  if (diffTasks_) diffTasks_->Stop();
  return st;
}

merrors::Status Standard::Close() {
  std::shared_ptr<HTTPServer> server;
  {
    msync::MutexLock lock(&httpServerLock_);
    stopped_ = true;
    server = httpServer_;
  }
  merrors::Status st;
  if (server) st = server->Close();
  if (diffTasks_) diffTasks_->Stop();
  return st;
}

}  // namespace spedra::httpservice
