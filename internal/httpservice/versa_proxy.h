// VersaProxy: the https front end's proxy to the Versa service with its
// taps, and the agent's answers from cached items.
//
//   routeVersa        every request no route takes: checked against the
//                     agent host name, then proxied (upstream.h)
//   routeCacheSource  GET /api/projects/:project_id/cache/source/:md5:
//                     from the cache when the caller may read the
//                     project's items, else proxied through
//                     RouteCacheSourceTap, which caches the download
//   routeDiff         GET .../revisions/:revision_id/diff: proxied through
//                     RouteDiffTap, which has the added files prefetched
//
// serveCachedItem is the one check of a caller's right to a cached item
// (a valid, unexpired identity for the item's project) and the one way of
// answering from it; the agent download route uses it as well.
//
// Thread safety: the handlers may run on any number of request threads at
// once; a tap belongs to its request's thread. Stop may be called from any
// thread, more than once.
#pragma once

#include <memory>
#include <string_view>

#include "internal/httpservice/cache_source.h"
#include "internal/httpservice/caller_identity.h"
#include "internal/httpservice/components.h"
#include "internal/httpservice/request_state.h"
#include "internal/httpservice/service_config.h"
#include "internal/httpservice/service_url.h"
#include "internal/httpservice/upstream.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"

namespace spedra::httpservice {

class VersaProxy {
 public:
  // Takes the cache and the prefetcher from `cfg`. The upstream proxy and
  // the diff tasks exist on the https front end only (`versa_client`
  // configures the proxy); `default_client` makes the taps' own
  // downloads, whose exchanges go to `out_logger`.
  VersaProxy(const Config& cfg, mlog::Logger logger, i15n::I15N& instrm, const mhttp::ClientPtr& versa_client,
             mhttp::ClientPtr default_client, std::shared_ptr<mhttp::Logger> out_logger,
             std::shared_ptr<const CallerIdentity> identity, std::shared_ptr<const ServiceURL> url);
  ~VersaProxy();
  VersaProxy(const VersaProxy&) = delete;
  VersaProxy& operator=(const VersaProxy&) = delete;

  void routeVersa(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeCacheSource(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeDiff(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

  // Answers from the project's cached item when the caller may read it
  // (true; marks the answer cached); else closes the item (false).
  bool serveCachedItem(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st, std::string_view project,
                       std::string_view key, mcache::File& item);

  // Stops (and joins) the diff tasks: what still waits is dropped.
  void Stop();

 private:
  friend class RouteCacheSourceTap;
  friend class RouteDiffTap;

  // Whether the caller may read the project's cached items: an identity
  // that resolves, has not expired and names the project. Each refusal is
  // logged at debug level with its reason.
  bool cachedItemAuthorized(const mhttp::Request& r, const RequestState& st, std::string_view project) const;
  void routeCacheSourceWriteFile(mhttp::HTTPResponseWriter& w, RequestState& st, mcache::File& item,
                                 std::string_view key);

  const mlog::Logger logger_;
  const std::shared_ptr<mcache::Store> cache_;
  const std::shared_ptr<httpservice::Prefetcher> prefetcher_;
  const mhttp::ClientPtr defaultClient_;
  const std::shared_ptr<mhttp::Logger> outHTTPLogger_;
  const std::shared_ptr<const CallerIdentity> identity_;
  const std::shared_ptr<const ServiceURL> url_;
  // The proxy to the Versa service (https only).
  std::shared_ptr<UpstreamController> versaUpstream_;
  // Runs the background work of the diff route (https only).
  std::shared_ptr<DiffTasks> diffTasks_;

  const mcache::Metrics cacheMetrics_;
  const std::shared_ptr<i15n::Counter> metricTaps_;
  const std::shared_ptr<i15n::Counter> metricTapsFailed_;
  const std::shared_ptr<i15n::Counter> metricRequestsIntercepted_;
  // A followed download's bytes come from the upstream.
  const std::shared_ptr<i15n::Counter> metricUpstreamBytesIn_;
  const std::shared_ptr<i15n::Throughput> throughputUpstreamIn_;
};

}  // namespace spedra::httpservice
