/*
 * Refuses requests whose host is not the agent's, proxies the others, and streams cached items to
 * callers who pass an identity check. For a cached answer control runs from serveCachedItem
 * through cachedItemAuthorized to routeCacheSourceWriteFile, which is reached only on a pass. The
 * outcome goes back to the request's handler through the cached, stream and aborted fields of
 * RequestState. The upstream controller and the diff tasks exist only for an https service URL, so
 * Stop and routeVersa test those pointers first.
 */
#include "internal/httpservice/versa_proxy.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/mhttp/answers.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/time.h"

namespace spedra::httpservice {

// The body reads url_ because the url parameter has been moved from by then. versa_client is
// dereferenced only after the https check.
VersaProxy::VersaProxy(const Config& cfg, mlog::Logger logger, i15n::I15N& instrm, const mhttp::ClientPtr& versa_client,
                       mhttp::ClientPtr default_client, std::shared_ptr<mhttp::Logger> out_logger,
                       std::shared_ptr<const CallerIdentity> identity, std::shared_ptr<const ServiceURL> url)
    : logger_(std::move(logger)),
      cache_(cfg.Cache),
      prefetcher_(cfg.Prefetcher),
      defaultClient_(std::move(default_client)),
      outHTTPLogger_(std::move(out_logger)),
      identity_(std::move(identity)),
      url_(std::move(url)),
      cacheMetrics_(mcache::NewMetrics(instrm, "http")),
      metricTaps_(instrm.Counter("tap", "successes")),
      metricTapsFailed_(instrm.Counter("tap", "failures")),
      metricRequestsIntercepted_(instrm.Counter("requests", "intercepted")),
      metricUpstreamBytesIn_(instrm.Counter("upstream", "bytes_in")),
      throughputUpstreamIn_(instrm.Throughput("upstream", "bytes_in_persec")) {
  if (url_->scheme() != "https") return;
  versaUpstream_ = newUpstreamController(mhttp::URLFromContext(versa_client->DefaultContext()), versa_client->Timeout(),
                                         versa_client->KeepAlive(), versa_client->InsecureSkipVerify(),
                                         versa_client->AutoEnableHTTP2());
  // The new transport wraps the one the controller already has, so the controller must be built
  // first.
  versaUpstream_->setTransport(std::make_shared<UpstreamTransport>(
      versaUpstream_->getTransport(), versa_client->Attempts(), versa_client->Delay(), logger_));
  diffTasks_ = std::make_shared<DiffTasks>(logger_);
}

VersaProxy::~VersaProxy() { Stop(); }

void VersaProxy::Stop() {
  if (diffTasks_) diffTasks_->Stop();
}

void VersaProxy::routeVersa(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  // "agent.local:8443" is compared as "agent.local". Without a colon find gives npos and substr
  // keeps the whole host.
  const std::string host = r.host.substr(0, r.host.find(':'));
  const std::string agent_host = url_->agentHostName();
  // An empty agent host name turns this check off.
  if (!agent_host.empty() && agent_host != host) {
    logger_.Debug("400 because of host mismatch", {mlog::String("r.Host", r.host), mlog::String("host", host),
                                                   mlog::String("service.agentHostName", agent_host)});
    mhttp::Error(
        w, fmt::format("Invalid Host for proxied requests. {} != {}", mtext::Quote(host), mtext::Quote(agent_host)),
        400);
    return;
  }
  // Without a controller the request is marked aborted and nothing is written here. The stream
  // kind is set after an abort too.
  if (!versaUpstream_ || versaUpstream_->doProxy(w, r) == ProxyOutcome::kAborted) st.aborted = true;
  st.stream = kStreamProxied;
}

// --- Cached items --------------------------------------------------------------------

bool VersaProxy::cachedItemAuthorized(const mhttp::Request& r, const RequestState& st, std::string_view project) const {
  auth::ReqAuthResult who = identity_->Resolve(r, st.context);
  const std::string id = r.header.Get(mhttp::IDHeader);
  if (who.err) {
    logger_.Debug("validateAuth error", {mlog::String("X-Request-Id", id), mlog::Err(*who.err)});
    return false;
  }
  // The comparison is strict: an identity that expires exactly now still passes.
  if (who.info.Expires.Before(mtime::Now())) {
    logger_.Debug("validateAuth expired",
                  {mlog::String("X-Request-Id", id), mlog::String("expired", mtime::FormatRFC3339(who.info.Expires))});
    return false;
  }
  if (who.info.ProjectID != project) {
    logger_.Debug("validateAuth project_id mismatch",
                  {mlog::String("X-Request-Id", id), mlog::String("req project_id", project),
                   mlog::String("auth project_id", who.info.ProjectID)});
    return false;
  }
  return true;
}

bool VersaProxy::serveCachedItem(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st,
                                 std::string_view project, std::string_view key, mcache::File& item) {
  // The item is closed on both paths, here on refusal and otherwise by routeCacheSourceWriteFile,
  // so the caller must not use it afterwards. A refusal writes nothing to w, which leaves the
  // caller free to answer another way.
  if (!cachedItemAuthorized(r, st, project)) {
    (void)item.Close();  // only read
    return false;
  }
  st.cached = kCachedMark;
  routeCacheSourceWriteFile(w, st, item, key);
  return true;
}

void VersaProxy::routeCacheSourceWriteFile(mhttp::HTTPResponseWriter& w, RequestState& st, mcache::File& item,
                                           std::string_view key) {
  // Counted before the first read, so an answer that is cut short is still a hit.
  cacheMetrics_.Hits->Add(1);
  // Must be set before the first Write, which sends the headers.
  w.Header().Set("Etag", mtext::Quote(key));
  std::vector<char> buf(kProxyCopyBufferBytes);
  for (;;) {
    auto n = item.Read(buf);
    if (!n) {
      // A write this read followed failed its checks (or the disk did): a
      // clean end here would pass a short body off as the file.
      if (!merrors::Is(n.error(), merrors::ErrEOF)) {
        logger_.Warn("cache read error", {mlog::Err(n.error())});
        st.aborted = true;
      }
      break;
    }
    cacheMetrics_.BytesOut->Add(static_cast<double>(*n));
    mhttp::IOResult wr = w.Write(std::string_view(buf.data(), *n));
    // Once a write has failed, reading on would be wasted work; the loop ends and the item is
    // still closed below.
    if (wr.err) {
      st.aborted = true;
      break;
    }
  }
  (void)item.Close();
}

}  // namespace spedra::httpservice
