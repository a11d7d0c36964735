// TransferRoutes: the https front end's routes that steer large-file
// transfers through the agent (with VersaEnabled).
//
//   routeLFSBatch, routeUploads   POST .../git.git/info/lfs/objects/batch
//                                 and POST /api/projects/:project_id/uploads:
//                                 sent to the Versa service once; a small
//                                 successful answer comes back with its
//                                 storage links pointing at the routes below
//                                 (link_rewrite.h), whose hosts are
//                                 remembered per project (storage_hosts.h)
//   routeAgentDownloadSHA256      GET /agent-download-sha256/...
//   routeAgentUpload(SHA256)      PUT /agent-upload/..., /agent-upload-sha256/...:
//                                 the transfer against the storage link in
//                                 the last path segment, when its host was
//                                 remembered for the project; the bytes that
//                                 pass go into the cache under the project
//                                 and their digest
//
// A download whose item is cached is answered from it when the caller may
// read it (VersaProxy::serveCachedItem); other methods of the rewriting
// routes pass to the proxy.
//
// Thread safety: the handlers may run on any number of request threads at
// once; the group is fixed after construction (the storage hosts lock
// their own set).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpservice/components.h"
#include "internal/httpservice/request_state.h"
#include "internal/httpservice/service_config.h"
#include "internal/httpservice/service_url.h"
#include "internal/httpservice/storage_hosts.h"
#include "internal/httpservice/versa_proxy.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"
#include "pkg/mlog/logger.h"

namespace spedra::httpservice {

class TransferRoutes {
 public:
  // Takes the cache from `cfg`; the storage hosts are kept in the persist
  // directory when the routes exist (https with VersaEnabled), else in
  // memory. `proxy` must outlive the group.
  TransferRoutes(const Config& cfg, mlog::Logger logger, i15n::I15N& instrm, mhttp::ClientPtr default_client,
                 mhttp::ClientPtr versa_client, std::shared_ptr<const ServiceURL> url, VersaProxy& proxy);

  void routeLFSBatch(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeUploads(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeAgentDownloadSHA256(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeAgentUpload(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);
  void routeAgentUploadSHA256(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st);

 private:
  void rewriteRoute(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st, bool batch);
  void agentUpload(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st, bool sha256);
  // The storage link of the route's path, or none after answering 400 (bad
  // encoding, nothing, or a host this agent never rewrote for the project)
  // or 500 (no URL at all; logged under the route's name).
  std::optional<std::string> agentRouteTarget(mhttp::HTTPResponseWriter& w, RequestState& st, std::string_view route,
                                              std::string_view project);

  const mlog::Logger logger_;
  const std::shared_ptr<mcache::Store> cache_;
  const mhttp::ClientPtr defaultClient_;
  const mhttp::ClientPtr versaClient_;
  const std::shared_ptr<const ServiceURL> url_;
  VersaProxy& proxy_;
  // The storage hosts the transfer routes may reach, learnt from rewritten
  // answers.
  std::shared_ptr<StorageHosts> storageHosts_;
  // Counts what the transfers write into the cache.
  const std::shared_ptr<i15n::Counter> metricCacheBytesIn_;
};

}  // namespace spedra::httpservice
