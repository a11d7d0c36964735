/*
 * Answers the cache-source route from the local store or, on a miss, lets the upstream's answer
 * run through a writer that acts on its status: a 200 body is copied into the store as it passes,
 * and a 302 is followed here, so that the client gets the target's bytes in place of the redirect.
 * The diff route has a writer of its own, which keeps a bounded copy of the answer and, once
 * closed, queues it for a background worker that prefetches the downloads of added entries. Both
 * writers are closed after routeVersa returns, as only then is the answer complete.
 */
#include "internal/httpservice/cache_source.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpservice/digest_hasher.h"
#include "internal/httpservice/relay.h"
#include "internal/httpservice/versa_proxy.h"
#include "pkg/i15n/metrics_handler.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/redact.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/jitter.h"
#include "pkg/mtime/time.h"
#include "pkg/murl/url.h"

namespace spedra::httpservice {
namespace {

// Bounds of a followed download's read buffer, whatever the client's
// chunk size says.
constexpr int64_t kMinFollowChunk = 1024;
constexpr int64_t kMaxFollowChunk = 4 << 20;

std::string StackText() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    // backtrace_symbols returns null when it runs out of memory; the raw addresses are printed
    // then. Its result is a single block, so one free releases all the names.
    out += names != nullptr ? names[i] : fmt::format("{}", frames[i]);
  }
  std::free(names);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

uint64_t NanosSince(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Guards the cast: zero or a negative count gives 0 and not a huge unsigned number.
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// The value under `key` matched without regard to case, the last match
// winning (as Go's decoder fills a field); null when absent.
const nlohmann::json* FoldedMember(const nlohmann::json& object, std::string_view key) {
  // The result points into `object` and is valid only as long as that document lives.
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

struct DiffEntry {
  std::string Action;
  std::string Download;
};

// The "diff" list of the answer; null elements and absent texts read as
// empty, as Go's decoder leaves them.
merrors::Result<std::vector<DiffEntry>> DecodeDiff(std::string_view text) {
  nlohmann::json doc;
  try {
    // One JSON value; whatever follows it is not read.
    std::istringstream in{std::string(text)};
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("decode diff: {}", e.what());
  }
  std::vector<DiffEntry> out;
  // A document that is just null counts as an empty list and not as an error.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return merrors::Failf("decode diff: not an object");
  const nlohmann::json* list = FoldedMember(doc, "diff");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return merrors::Failf("decode diff: \"diff\" is not a list");
  // Fails only on a value of the wrong type. An absent or null member leaves the text as it was,
  // which is empty for a new entry.
  auto text_of = [](const nlohmann::json& obj, std::string_view key, std::string& into) -> bool {
    const nlohmann::json* v = FoldedMember(obj, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    into = v->get<std::string>();
    return true;
  };
  for (const auto& el : *list) {
    DiffEntry e;
    if (el.is_object()) {
      if (!text_of(el, "action", e.Action) || !text_of(el, "download", e.Download)) {
        return merrors::Failf("decode diff: an element's action or download is not a text");
      }
    } else if (!el.is_null()) {
      return merrors::Failf("decode diff: an element is not an object");
    }
    // A null element is kept as an entry with empty texts: [{"action":"added"}, null] gives two
    // entries.
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// --- The cache-source route ----------------------------------------------------------

void VersaProxy::routeCacheSource(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  const std::string project = st.params.ByName("project_id");
  const std::string md5 = st.params.ByName("md5");
  // Without a store the lookup is made to read as "does not exist", so the request goes upstream
  // by the same path as a miss.
  if (auto item = cache_ ? cache_->Open(project, md5)
                         : merrors::Result<std::shared_ptr<mcache::File>>(merrors::Fail(mcache::ErrNotExist))) {
    if (serveCachedItem(w, r, st, project, md5, **item)) return;
  }
  // Reached on a miss and also when serveCachedItem declines to answer. The tap takes the writer's
  // place, so routeVersa calls its WriteHeader and Write and needs no knowledge of the cache.
  RouteCacheSourceTap tap(*this, w, r, st, project, md5);
  routeVersa(tap, r, st);
  (void)tap.Close();
  if (tap.intercepted()) st.stream.clear();
}

// --- RouteCacheSourceTap -------------------------------------------------------------

RouteCacheSourceTap::RouteCacheSourceTap(VersaProxy& service, mhttp::HTTPResponseWriter& writer,
                                         mhttp::Request& request, RequestState& state, std::string projectID,
                                         std::string hsh)
    : service_(service),
      writer_(writer),
      request_(request),
      state_(state),
      projectID_(std::move(projectID)),
      hsh_(std::move(hsh)) {}

// Covers an early exit from the route. After an explicit Close nothing is left to do here, because
// closeFile has given up the item.
RouteCacheSourceTap::~RouteCacheSourceTap() { (void)Close(); }

mhttp::Header& RouteCacheSourceTap::Header() { return writer_.Header(); }

std::string RouteCacheSourceTap::requestID() { return writer_.Header().Get(mhttp::IDHeader); }

mhttp::IOResult RouteCacheSourceTap::Write(std::string_view bytes) {
  // After a followed redirect the client has its answer already, yet routeVersa may still relay
  // the redirect's own body. Those bytes are reported as written and dropped.
  if (intercepted_) return {bytes.size(), std::nullopt};
  mhttp::IOResult res = writer_.Write(bytes);
  if (file_) {
    auto m = file_->Write(std::span<const char>(bytes.data(), bytes.size()));
    const size_t written = m ? *m : 0;
    service_.cacheMetrics_.BytesIn->Add(static_cast<double>(written));
    // The client's writer has failed, but the item may still be filled: as long as the store
    // accepts the bytes, no error is reported and the copying goes on. Only when both fail does
    // the caller see an error, the store's. If the client's write succeeds, a failure of the store
    // stays unreported here.
    if (res.err) return {written, m ? std::nullopt : std::optional<merrors::Error>(m.error())};
  }
  return res;
}

void RouteCacheSourceTap::WriteHeader(int status) {
  statusCode_ = status;
  if (!service_.cache_) {  // a front end without a store only passes answers on
    writer_.WriteHeader(status);
    return;
  }
  const mlog::Logger& logger = service_.logger_;
  switch (status) {
    case 200: {
      // Sent before the item is created, so trouble with the store costs the copy and not the
      // answer. If the item exists already, the body just passes through.
      writer_.WriteHeader(200);
      const int64_t size = decimalLength(writer_.Header().Get("Content-Length"));
      auto created = service_.cache_->Create(
          projectID_, hsh_, mtime::Now(), mtime::Time(), 0, 0, size, NewMD5Hasher(), [hsh = hsh_] { return hsh; }, 0);
      if (created) {
        file_ = std::move(*created);
      } else if (!merrors::Is(created.error(), mcache::ErrExist)) {
        logger.Warn("cache.create error",
                    {mlog::String("X-Request-Id", requestID()), mlog::String("project_id", projectID_),
                     mlog::String("hash", hsh_), mlog::Err(created.error())});
      }
      service_.cacheMetrics_.Misses->Add(1);
      return;
    }
    case 302:
      // The header is not written yet: followRedirect decides whether the client gets the target's
      // answer, a stored item or the 302 itself.
      followRedirect();
      return;
    case 401:
    case 403:
      logger.Error("authorization failure", {mlog::Int("status", status), mlog::String("X-Request-Id", requestID()),
                                             mlog::String("project_id", projectID_), mlog::String("hash", hsh_)});
      writer_.WriteHeader(status);
      return;
    default:
      logger.Error("unexpected status", {mlog::Int("status", status), mlog::String("X-Request-Id", requestID()),
                                         mlog::String("project_id", projectID_), mlog::String("hash", hsh_),
                                         mlog::String("stack", StackText())});
      writer_.WriteHeader(status);
      return;
  }
}

std::optional<merrors::Error> RouteCacheSourceTap::closeFile() {
  if (!file_) return std::nullopt;
  // Moved out before the close, so that each item is closed and counted once, however often this
  // is called.
  std::shared_ptr<mcache::File> file = std::move(file_);
  file_.reset();
  auto st = file->Close();
  if (!st) {
    service_.metricTapsFailed_->Add(1);
    return st.error();
  }
  service_.metricTaps_->Add(1);
  return std::nullopt;
}

merrors::Status RouteCacheSourceTap::Close() {
  // The answer has gone out by now, so a failed close is only logged and the returned status is a
  // success.
  if (auto err = closeFile()) service_.logger_.Error("tap Close", {mlog::Err(*err)});
  return {};
}

// Creates the cache item first and then requests the target, trying again after transport errors
// and 5xx answers. A 200 or 204 is streamed to the client and the item together. Where it can't go
// on before that point, it writes the original 302, and the client can follow the link itself.
void RouteCacheSourceTap::followRedirect() {
  VersaProxy& s = service_;
  s.metricRequestsIntercepted_->Add(1);
  const std::string id = requestID();
  mlog::Logger logger = s.logger_.With(
      {mlog::String("X-Request-Id", id), mlog::String("project_id", projectID_), mlog::String("hash", hsh_)});
  // Copied out of the header set, which is emptied once a good answer arrives, and needed afresh
  // for each attempt. The log lines take the redacted form.
  const std::string location = writer_.Header().Get("Location");
  const std::string redacted = mhttp::RedactURL(location);
  auto target = murl::ParseURL(location);
  if (!target) {
    logger.Warn("url.Parse error", {mlog::String("location", redacted), mlog::Err(target.error())});
    writer_.WriteHeader(302);
    return;
  }
  logger.Debug("cache/source response had redirect; following", {mlog::String("target", redacted)});

  auto created = s.cache_->Create(
      projectID_, hsh_, mtime::Now(), mtime::Time(), 0, 0, -1, NewMD5Hasher(), [hsh = hsh_] { return hsh; }, 0);
  if (!created) {
    if (!merrors::Is(created.error(), mcache::ErrExist)) {
      logger.Warn("cache.create error", {mlog::Err(created.error())});
      writer_.WriteHeader(302);
      return;
    }
    // The key is taken although the route has served nothing, for instance because another request
    // has stored the item in the meantime. The stored item is sent and the target is not
    // requested.
    auto item = s.cache_->Open(projectID_, hsh_);
    if (!item) {
      logger.Warn("cache.open error", {mlog::Err(item.error())});
      writer_.WriteHeader(302);
      return;
    }
    mhttp::Header& h = writer_.Header();
    // The writer's headers belong to the redirect; its Location and Content-Length must not go out
    // with the file. Only the two names listed here are carried over.
    mhttp::Header kept;
    for (const char* name : {mhttp::IDHeader, "X-Orvane-Spedra"}) {
      if (h.Has(name)) kept.SetValues(name, h.Values(name));
    }
    h = std::move(kept);
    logger.Debug("http.ServeContent from tap");
    state_.cached = kCachedMark;
    s.routeCacheSourceWriteFile(writer_, state_, **item, hsh_);
    // Makes Write swallow the body of the redirect that may still follow.
    intercepted_ = true;
    return;
  }
  file_ = std::move(*created);
  s.cacheMetrics_.Misses->Add(1);
  logger = logger.With({mlog::String("method", "GET"), mlog::String("target", redacted)});

  mtime::Duration delay = s.defaultClient_->Delay();
  // At least one attempt is made, even if the client is configured with zero.
  const int64_t attempts = std::max<int64_t>(s.defaultClient_->Attempts(), 1);
  // A chunk size of 0 becomes 1024 bytes, and one of 100 MiB becomes 4 MiB.
  const int64_t chunk = std::clamp<int64_t>(s.defaultClient_->ChunkSize(), kMinFollowChunk, kMaxFollowChunk);
  std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(s.defaultClient_->DefaultContext());
  // Counts the requests actually sent, for the final log line.
  int64_t made = 0;

  // The exchange log line of one attempt, with the bytes read of its answer.
  auto log_exchange = [&](const mhttp::Request& req, const mhttp::Response& res, mtime::Duration header_latency,
                          std::chrono::steady_clock::time_point attempt_start,
                          std::chrono::steady_clock::time_point body_start, const std::optional<merrors::Error>& err) {
    // A body of another type, or none, counts as 0 bytes.
    const auto* counted = dynamic_cast<const mhttp::Body*>(res.body.get());
    const int64_t n = counted != nullptr ? counted->ByteCount() : 0;
    const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(n, 0));
    s.metricUpstreamBytesIn_->Add(static_cast<double>(bytes));
    s.throughputUpstreamIn_->Add(bytes, NanosSince(body_start));
    s.outHTTPLogger_->LogFromClient(req, res, header_latency,
                                    mtime::Duration(static_cast<int64_t>(NanosSince(attempt_start))), err);
  };
  // Usable only while the redirect's headers are untouched, since the 302 needs its Location. The
  // success branch below replaces them and does not call this.
  auto give_up = [&] {
    (void)closeFile();
    writer_.WriteHeader(302);
    logger.Error("gave up", {mlog::Int("attempts", made)});
  };

  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // The first attempt starts at once. With a delay of 1 s the later ones wait for about 1, 2
      // and 4 s, each varied by the jitter.
      std::this_thread::sleep_for(mtime::Jitter(delay).Chrono());
      delay *= 2;
    }
    const bool more = attempt + 1 < attempts;
    // Reads `delay` when called, after the doubling above, so it names the wait that comes next,
    // before jitter. On the last attempt the field is left out.
    auto retry_field = [&] { return more ? mlog::String("will retry after", delay.String()) : mlog::Skip(); };
    const auto start = std::chrono::steady_clock::now();
    auto req = uniform->NewRequest("GET", location, nullptr, id);
    if (!req) {
      logger.Error("NewRequest error", {mlog::Err(req.error())});
      logger.Error("gave up when NewRequest gave an error", {mlog::Err(req.error())});
      (void)closeFile();
      writer_.WriteHeader(302);
      return;
    }
    ++made;
    auto res = s.defaultClient_->Do(*req);
    if (!res) {
      logger.Warn("defaultClient.do error", {mlog::Err(res.error()), retry_field()});
      continue;
    }
    const mtime::Duration header_latency(static_cast<int64_t>(NanosSince(start)));
    const auto body_start = std::chrono::steady_clock::now();
    uniform->Response(*res, id);
    const int status = res->status_code;
    // Only server errors and failed requests are tried again; any other status apart from 200 and
    // 204 ends the loop at once.
    if (status >= 500 && status <= 599) {
      closeQuietly(res->body);
      log_exchange(*req, *res, header_latency, start, body_start, std::nullopt);
      logger.Warn("received server error status", {mlog::Int("status", status), retry_field()});
      continue;
    }
    if (status == 200 || status == 204) {
      merrors::ErrSlice errs;
      // The point of no return: the redirect's headers, Location included, are replaced, and
      // falling back to the 302 is no longer possible.
      writer_.Header() = mhttp::Header();
      copyAnswerHeaders(writer_, *res);
      writer_.WriteHeader(status);
      if (const int64_t size = decimalLength(writer_.Header().Get("Content-Length")); size >= 0) {
        // The item was created with size -1 and learns its length only now. A failure here is
        // logged and the body is still passed on.
        if (auto st = file_->SetExpectedSize(size); !st) {
          logger.Error("tap.file.SetExpectedSize error", {mlog::Err(st.error())});
          errs.Add(st.error());
        }
      }
      bool broken = false;
      if (res->body) {
        std::vector<char> buf(static_cast<size_t>(chunk));
        for (;;) {
          mhttp::IOResult rd = res->body->Read(buf);
          if (rd.n > 0) {
            // intercepted_ is still false at this point, so the bytes go to both the client and
            // the item.
            mhttp::IOResult wr = Write(std::string_view(buf.data(), rd.n));
            // While the item is open this means that both the client's writer and the store have
            // failed; a client that has gone away does not stop the download by itself.
            if (wr.err) {
              logger.Debug("tap.Write error", {mlog::Err(*wr.err)});
              errs.Add(*wr.err);
              broken = true;
              break;
            }
          }
          // Checked after the bytes are written, because the last read may bring data together
          // with the end of the stream.
          if (rd.AtEOF()) break;
          if (rd.err) {
            logger.Debug("resp.Body.Read error", {mlog::Err(*rd.err)});
            errs.Add(*rd.err);
            broken = true;
            break;
          }
          // Neither bytes nor an error: taken as the end, so that the loop can't spin.
          if (rd.n == 0) break;
        }
      }
      closeQuietly(res->body);
      // Closed here and not left to Close, so that a failure still reaches the exchange log line
      // below.
      if (auto err = closeFile()) {
        logger.Debug("tap.file.Close error", {mlog::Err(*err)});
        errs.Add(*err);
      }
      intercepted_ = true;
      // The editor already has a 200: a broken copy must not end as a
      // clean (short) answer.
      if (broken) state_.aborted = true;
      log_exchange(*req, *res, header_latency, start, body_start,
                   errs.Empty() ? std::nullopt : std::optional<merrors::Error>(errs.ToError()));
      return;
    }
    closeQuietly(res->body);
    log_exchange(*req, *res, header_latency, start, body_start, std::nullopt);
    logger.Error(status == 404 ? "server responded with 'not found'; will let client try"
                               : "server gave unexpected response status; will let client try",
                 {mlog::Int("status", status)});
    give_up();
    return;
  }
  give_up();
}

// --- The diff route ------------------------------------------------------------------

void VersaProxy::routeDiff(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  RouteDiffTap tap(*this, w, r);
  // Close comes after the whole answer has been relayed, so decoding and prefetching do not hold
  // the client up.
  routeVersa(tap, r, st);
  (void)tap.Close();
}

RouteDiffTap::RouteDiffTap(VersaProxy& service, mhttp::HTTPResponseWriter& writer, mhttp::Request& request)
    : service_(service), writer_(writer), request_(request) {}

mhttp::Header& RouteDiffTap::Header() { return writer_.Header(); }

mhttp::IOResult RouteDiffTap::Write(std::string_view bytes) {
  // An internal status of 0 means that the copy is still complete. The sum must stay below the
  // limit: an answer of exactly kMaxDiffCopyBytes is already too long.
  if (internalStatusCode_ == 0 && buf_.size() + bytes.size() < kMaxDiffCopyBytes) {
    buf_.append(bytes);
  } else if (internalStatusCode_ == 0) {
    // A mark for Close and for later writes; the client does not see this 413 and goes on
    // receiving the full answer.
    internalStatusCode_ = 413;
    std::string().swap(buf_);  // the copy is no longer wanted
  }
  return writer_.Write(bytes);
}

void RouteDiffTap::WriteHeader(int status) {
  statusCode_ = status;
  writer_.WriteHeader(status);
}

merrors::Status RouteDiffTap::Close() {
  // Only a 200 with a complete copy is worth decoding; a truncated one would not parse.
  if (statusCode_ != 200 || internalStatusCode_ != 0 || !service_.prefetcher_ || !service_.diffTasks_) return {};
  // Everything is copied or moved into the task, as it runs on another thread and may outlive the
  // request, the writer and this tap.
  DiffTaskInput in;
  in.body = std::move(buf_);
  in.header = writer_.Header();
  in.content_encoding = in.header.Get("Content-Encoding");
  in.request_method = request_.method;
  in.request_url = request_.url.String();
  in.request_header = request_.header;
  std::shared_ptr<Prefetcher> prefetcher = service_.prefetcher_;
  mlog::Logger logger = service_.logger_;
  auto task = [in = std::move(in), prefetcher, logger] { runDiffTask(in, *prefetcher, logger); };
  if (!service_.diffTasks_->Submit(std::move(task))) {
    service_.logger_.Warn("diff task dropped: the queue is full or stopped");
  }
  return {};
}

void runDiffTask(const DiffTaskInput& in, Prefetcher& prefetcher, const mlog::Logger& logger) {
  auto fail = [&](const merrors::Error& err) {
    logger.Warn("could not parse body of diff response",
                {mlog::Err(err), mlog::Raw("header", mhttp::HeaderLogJSON(in.header)),
                 mlog::String("request_method", in.request_method),
                 mlog::String("request_url", mhttp::RedactURL(in.request_url)),
                 mlog::Raw("request_header", mhttp::HeaderLogJSON(in.request_header))});
  };
  std::string decoded;
  // Views either in.body or `decoded`, which is declared out here so that it outlives the block
  // that fills it.
  std::string_view text = in.body;
  if (equalFold(in.content_encoding, "gzip")) {
    // The limit on the decoded size is separate from the one on the copy, since a small compressed
    // body can unpack to a very large one.
    auto out = i15n::Gunzip(in.body, kMaxDiffDecodedBytes);
    if (!out) {
      fail(out.error());
      return;
    }
    decoded = std::move(*out);
    text = decoded;
  }
  auto list = DecodeDiff(text);
  if (!list) {
    fail(list.error());
    return;
  }
  // Walks from the end: entries a, b, c are handed over as c, b, a. Null elements of the list turn
  // up here with an empty action and are only logged.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (it->Action == "added") {
      if (it->Download.empty()) {
        logger.Debug("empty download string");
      } else {
        prefetcher.Prefetch(it->Download);
      }
    } else {
      logger.Debug("unsure what to do with diff action", {mlog::String("action", it->Action)});
    }
  }
}

// --- DiffTasks -----------------------------------------------------------------------

bool DiffTasks::Submit(std::function<void()> task) {
  {
    msync::MutexLock lock(&mu_);
    if (stopped_) return false;
    // The worker is started by the first task. If the start fails, worker_ stays empty and the
    // next Submit tries again.
    if (!worker_.joinable()) {
      // The thread captures this copy of the queue handle and not `this`, so its loop does not
      // touch the members of DiffTasks.
      auto queue = queue_;
      auto started = msync::StartThread([queue] {
        while (auto next = queue->Recv()) {
          if (queue->Closed()) break;  // stopping: what still waits is dropped
          (*next)();
        }
      });
      if (!started) {
        logger_.Error("diff task worker did not start", {mlog::Err(started.error())});
        return false;
      }
      worker_ = std::move(*started);
    }
  }
  // Called without the lock and without waiting: a full queue refuses the task, and the caller
  // drops it.
  return queue_->TrySend(std::move(task));
}

void DiffTasks::Stop() {
  std::thread worker;
  {
    msync::MutexLock lock(&mu_);
    stopped_ = true;
    // Taken out under the lock but joined outside it, so that a concurrent Submit is not held up
    // by a running task. A second Stop finds no thread to join.
    worker = std::move(worker_);
  }
  // Ends the worker's wait for a next task. A task that is already running is finished before the
  // join returns.
  queue_->Close();
  if (worker.joinable()) {
    // A thread can't join itself: if a task leads to this call, the worker is detached and leaves
    // its loop once that task returns.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

}  // namespace spedra::httpservice
