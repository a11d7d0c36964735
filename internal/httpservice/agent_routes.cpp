// The agent's own transfer routes, which the rewritten storage links lead
// to: the storage link travels in the last path segment; the bytes that
// pass are written into the cache under the project and their digest.

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "internal/httpservice/digest_hasher.h"
#include "internal/httpservice/relay.h"
#include "internal/httpservice/transfer_routes.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/answers.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/time.h"
#include "pkg/murl/url.h"

namespace spedra::httpservice {
namespace {

// Narrows the view at both ends only: "/p1/" gives "p1", while a slash inside, as in "a/b", stays.
// The result points into the argument, so the callers below copy it into a string within the same
// expression.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Lower-case hexadecimal of exactly `digits` digits: the only keys whose
// items can ever be kept.
bool DigestKey(std::string_view key, size_t digits) {
  // The length is 64 for a SHA-256 key and 32 for an MD5 key. Upper-case digits fail too, so a
  // digest has just one spelling as a key.
  return key.size() == digits && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Copies what is read through it into a cache item.
class TapToCacheReader : public mhttp::ReadCloser {
 public:
  TapToCacheReader(std::shared_ptr<mhttp::ReadCloser> body, std::shared_ptr<mcache::File> cacheFile,
                   std::shared_ptr<i15n::Counter> metricBytesIn)
      : body_(std::move(body)), cacheFile_(std::move(cacheFile)), metricBytesIn_(std::move(metricBytesIn)) {}

  mhttp::IOResult Read(std::span<char> buf) override {
    // A null body reads as one that has ended at once.
    mhttp::IOResult rd = body_ ? body_->Read(buf) : mhttp::IOResult{0, merrors::Error(merrors::ErrEOF)};
    // The test is on the count and not on the error, so bytes that arrive together with the end of
    // the stream are copied too. Once CloseFile has run the pointer is null, and reading goes on
    // without a copy.
    if (rd.n > 0 && cacheFile_) {
      (void)cacheFile_->Write(std::span<const char>(buf.data(), rd.n));  // never disturbs the stream
      // Counts the bytes offered to the item, as the result of the cache write is dropped.
      if (metricBytesIn_) metricBytesIn_->Add(static_cast<double>(rd.n));
    }
    return rd;
  }
  merrors::Status Close() override {
    // Both are closed even if the first close fails; the item's error then takes precedence over
    // the body's.
    merrors::Status file_st = CloseFile();
    merrors::Status body_st = body_ ? body_->Close() : merrors::Status();
    return !file_st ? file_st : body_st;
  }
  // Closes the item alone (once).
  merrors::Status CloseFile() {
    if (!cacheFile_) return {};
    // The pointer is moved out before the close, so a second call returns early and a later Read
    // no longer writes to the item.
    std::shared_ptr<mcache::File> f = std::move(cacheFile_);
    cacheFile_.reset();
    return f->Close();
  }

 private:
  std::shared_ptr<mhttp::ReadCloser> body_;
  std::shared_ptr<mcache::File> cacheFile_;
  const std::shared_ptr<i15n::Counter> metricBytesIn_;
};

}  // namespace

TransferRoutes::TransferRoutes(const Config& cfg, mlog::Logger logger, i15n::I15N& instrm,
                               mhttp::ClientPtr default_client, mhttp::ClientPtr versa_client,
                               std::shared_ptr<const ServiceURL> url, VersaProxy& proxy)
    : logger_(std::move(logger)),
      cache_(cfg.Cache),
      defaultClient_(std::move(default_client)),
      versaClient_(std::move(versa_client)),
      url_(std::move(url)),
      proxy_(proxy),
      metricCacheBytesIn_(mcache::NewMetrics(instrm, "http").BytesIn) {
  // VersaEnabled is read once, here: a later change of the agent's configuration does not change
  // which kind of host list is in use. Without https, the Versa switch or a persist path, the list
  // starts from a default object and no file is opened.
  if (url_->scheme() == "https" && cfg.AgentCfg->Load()->VersaEnabled && !cfg.PersistPath.empty()) {
    storageHosts_ = StorageHosts::Open(mfilepath::Join({cfg.PersistPath, std::string(kStorageHostsFileName)}), logger_);
  } else {
    storageHosts_ = std::make_shared<StorageHosts>();
  }
}

// Decodes and checks the storage link of a request. On nullopt the answer has already been
// written, so the caller must only return. Parsing comes before the host check: text that is no
// URL gives 500, while a well-formed link to an unknown host gives 400.
std::optional<std::string> TransferRoutes::agentRouteTarget(mhttp::HTTPResponseWriter& w, RequestState& st,
                                                            std::string_view route, std::string_view project) {
  const std::string encoded = st.params.ByName("original_url");
  // A view into `encoded`, which therefore has to be a named local that lives until the decoding
  // is done.
  std::string_view text = encoded;
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  // URL alphabet without padding: "aGk" decodes to "hi", while "aGk=" and "a+b" are refused.
  auto link = mbase64::RawURLDecode(text);
  if (!link) {
    mhttp::Error(w, "invalidly encoded original_url", 400);
    return std::nullopt;
  }
  if (link->empty()) {
    mhttp::Error(w, "no original_url", 400);
    return std::nullopt;
  }
  if (auto parsed = murl::ParseURL(*link); !parsed) {
    // No request can be made of it.
    logger_.Error(std::string(route) + " defaultClient.NewRequest error", {mlog::Err(parsed.error())});
    w.WriteHeader(500);
    return std::nullopt;
  }
  // The lookup is per project: a host learned from a link of p1 does not open the route for p2.
  if (!storageHosts_->Allowed(project, *link)) {
    // Only storage hosts of links this agent rewrote for the project.
    logger_.Warn("storage link refused",
                 {mlog::String("project_id", project), mlog::String("host", storageHostOf(*link))});
    mhttp::Error(w, "original_url not allowed", 400);
    return std::nullopt;
  }
  return *link;
}

// Tries to create the cache item first and takes "already exists" as the sign of a possible hit.
// Without a hit the link is fetched, and the answer goes to the client and, if an item was
// created, into the cache at the same time.
void TransferRoutes::routeAgentDownloadSHA256(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  if (r.method != "GET") {
    w.WriteHeader(405);
    return;
  }
  const std::string project(TrimSlashes(st.params.ByName("project_id")));
  const std::string key(TrimSlashes(st.params.ByName("sha256")));
  // Checked before the cache is looked at, so even a stored item is served only to a request that
  // carries an allowed link.
  auto link = agentRouteTarget(w, st, "routeAgentDownloadSHA256", project);
  if (!link) return;

  std::shared_ptr<mcache::File> item;
  if (cache_ && DigestKey(key, 64)) {
    // The size is given as -1 because nothing is known of the answer yet.
    auto created = cache_->Create(
        project, key, mtime::Now(), mtime::Time(), 0, 0, -1, NewSHA256Hasher(), [key] { return std::string(key); }, 0);
    if (created) {
      item = std::move(*created);
    } else if (merrors::Is(created.error(), mcache::ErrExist)) {
      // If the item can't be opened or serveCachedItem declines, `item` stays null: the link is
      // fetched as usual and passed on without a copy.
      auto stored = cache_->Open(project, key);
      if (!stored) {
        logger_.Error("routeAgentDownloadSHA256 cache.open error", {mlog::Err(stored.error())});
      } else if (proxy_.serveCachedItem(w, r, st, project, key, **stored)) {
        return;
      }
    } else {
      logger_.Error("routeAgentDownloadSHA256 cache.create error", {mlog::Err(created.error())});
    }
  }
  // The item is closed on every way out; the store keeps it by its digest.
  cleanup::Cleanup close_item([&item] {
    if (item) (void)item->Close();
  });

  const mhttp::Context ctx = defaultClient_->DefaultContext();
  std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
  auto req = uniform->NewRequest("GET", *link, nullptr, "");
  if (!req) {
    logger_.Error("routeAgentDownloadSHA256 defaultClient.NewRequest error", {mlog::Err(req.error())});
    w.WriteHeader(500);
    return;
  }
  for (const auto& [name, values] : r.header) req->header.SetValues(name, values);
  // Attempt headers only fill gaps: a name the client has sent keeps the client's values.
  for (const auto& [name, values] : mhttp::AttemptHeaderFnFromContext(ctx)()) {
    if (!req->header.Has(name)) req->header.SetValues(name, values);
  }
  // Deleted after both copies, so that neither source can bring it back.
  req->header.Del("Content-Type");
  const auto start = std::chrono::steady_clock::now();
  auto res = defaultClient_->Do(*req);
  if (!res) {
    logger_.Warn("routeAgentDownloadSHA256 defaultClient.Do error", {mlog::Err(res.error())});
    w.WriteHeader(500);
    return;
  }
  // Taken before the body is relayed, so it covers the wait for the answer's headers alone.
  const mtime::Duration header_latency(std::chrono::steady_clock::now() - start);
  uniform->Response(*res, req->header.Get(mhttp::IDHeader));
  copyAnswerHeaders(w, *res);
  w.WriteHeader(res->status_code);
  // Teed whatever the status: the digest decides what the store keeps.
  TapToCacheReader teed(res->body, item, metricCacheBytesIn_);
  // The status line has been written by now, so a broken relay can no longer become an error
  // status and is recorded in the request state instead.
  if (relayBody(w, "", &teed)) st.aborted = true;
  closeQuietly(res->body);
  mhttp::HTTPLoggerFromContext(ctx)->LogFromClient(
      *req, *res, header_latency, mtime::Duration(std::chrono::steady_clock::now() - start), std::nullopt);
}

void TransferRoutes::routeAgentUpload(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  agentUpload(w, r, st, false);
}

void TransferRoutes::routeAgentUploadSHA256(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  agentUpload(w, r, st, true);
}

// Shared by both upload routes, which differ in the path parameter, the key length, the hasher and
// the treatment of Content-Type. The client's body is read through the tap while the request to
// the storage is sent, so one pass over the bytes feeds both the storage and the cache item.
void TransferRoutes::agentUpload(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st, bool sha256) {
  const std::string name = sha256 ? "routeAgentUploadSHA256" : "routeAgentUpload";
  if (r.method != "PUT") {
    w.WriteHeader(405);
    return;
  }
  const std::string project(TrimSlashes(st.params.ByName("project_id")));
  const std::string key(TrimSlashes(st.params.ByName(sha256 ? "sha256" : "md5")));
  auto link = agentRouteTarget(w, st, name, project);
  if (!link) return;

  std::shared_ptr<mcache::File> item;
  // -1 stands for an undeclared length, as with a chunked upload.
  const int64_t size = r.content_length >= 0 ? r.content_length : -1;
  const std::optional<uint64_t> disk = cache_ ? cache_->DiskTotal() : std::nullopt;
  // The test for a positive size comes before the cast: -1 cast to unsigned would be the largest
  // 64-bit number and exceed the disk every time.
  if (disk && size > 0 && static_cast<uint64_t>(size) > *disk) {
    // Nothing is reserved for what can never fit; the upload passes on.
    logger_.Warn(name + " declared length larger than the disk",
                 {mlog::Int("content_length", size), mlog::Uint("disk_total", *disk)});
  } else if (cache_ && DigestKey(key, sha256 ? 64 : 32)) {
    auto created = cache_->Create(
        project, key, mtime::Now(), mtime::Time(), 0, 0, size, sha256 ? NewSHA256Hasher() : NewMD5Hasher(),
        [key] { return std::string(key); }, 0);
    if (created) {
      // An item that exists already is not logged: the upload still goes to the storage, only
      // without a second copy.
      item = std::move(*created);
    } else if (!merrors::Is(created.error(), mcache::ErrExist)) {
      logger_.Error(name + " cache.create error", {mlog::Err(created.error())});
    }
  }
  // Shared, because the outgoing request holds the tap as its body while this function still has
  // to close the item.
  auto tap = std::make_shared<TapToCacheReader>(r.body, item, metricCacheBytesIn_);
  // Closed at the latest here (once: a later close does nothing).
  cleanup::Cleanup close_item([&tap] { (void)tap->CloseFile(); });

  const mhttp::Context ctx = defaultClient_->DefaultContext();
  std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
  auto req = uniform->NewRequest("PUT", *link, tap, "");
  if (!req) {
    logger_.Error(name + " defaultClient.NewRequest error", {mlog::Err(req.error())});
    w.WriteHeader(500);
    return;
  }
  for (const auto& [hname, values] : r.header) req->header.SetValues(hname, values);
  for (const auto& [hname, values] : mhttp::AttemptHeaderFnFromContext(ctx)()) {
    if (!req->header.Has(hname)) req->header.SetValues(hname, values);
  }
  // Only the MD5 route drops the header; a SHA-256 upload passes on the type the client declared.
  if (!sha256) req->header.Del("Content-Type");
  req->content_length = 0;  // streamed as it arrives, chunked
  const auto start = std::chrono::steady_clock::now();
  auto res = defaultClient_->Do(*req);
  // The request body has gone (or failed): the item is complete or not.
  (void)tap->CloseFile();
  // The count comes from the body wrapper of the request; a body of another type counts as 0. It
  // is added before the result is looked at, so a failed upload still accounts for the bytes it
  // sent.
  const auto* sent = dynamic_cast<const mhttp::Body*>(req->body.get());
  mhttp::AddBytesOutFnFromContext(ctx)(static_cast<double>(sent != nullptr ? sent->ByteCount() : 0));
  if (!res) {
    logger_.Warn(name + " defaultClient.Do error", {mlog::Err(res.error())});
    w.WriteHeader(500);
    return;
  }
  const mtime::Duration header_latency(std::chrono::steady_clock::now() - start);
  uniform->Response(*res, req->header.Get(mhttp::IDHeader));
  copyAnswerHeaders(w, *res);
  w.WriteHeader(res->status_code);
  if (relayBody(w, "", res->body.get())) st.aborted = true;
  closeQuietly(res->body);
  mhttp::HTTPLoggerFromContext(ctx)->LogFromClient(
      *req, *res, header_latency, mtime::Duration(std::chrono::steady_clock::now() - start), std::nullopt);
}

}  // namespace spedra::httpservice
