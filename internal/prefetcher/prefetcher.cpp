/*
 * Downloads queued paths from an upstream server into the cache. Prefetch puts a path on a bounded
 * queue; Run starts the workers and waits for them; Work takes one path at a time and hands it to
 * Fetch, which checks it, opens a cache item, sends the request with retries and streams the body
 * in. A RunStop shared by the workers and the signal relay ends requests and back-off waits. Once
 * the queue is closed, further paths are dropped and counted.
 */
#include "internal/prefetcher/prefetcher.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "herdly/forwarder.h"
#include "internal/cloudupload/upload_pass.h"
#include "internal/prefetcher/md5_hasher.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mcache/file.h"
#include "pkg/mchan/chan.h"
#include "pkg/mhttp/counting.h"
#include "pkg/mhttp/instrumented.h"
#include "pkg/msync/thread.h"
#include "pkg/mtime/jitter.h"
#include "pkg/mtime/time.h"
#include "pkg/murl/url.h"

namespace spedra::prefetcher {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock cannot distort it.
mtime::Duration Since(SteadyClock::time_point t) {
  return mtime::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t));
}

// Keeps empty parts: "/a//b" gives "", "a", "" and "b", and an empty string gives one empty part.
// ParsePath counts on this for its fixed positions. The views point into s, which must outlive
// them.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find('/', from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// The stop of one Run: the token that in-flight requests carry and the
// latch that back-off waits watch.
struct RunStop {
  std::stop_source source;
  mchan::Event event;

  // Both halves are needed: a request in flight watches the token, a back-off wait watches the
  // event. The relay and Run's cleanup may both call this.
  void Stop() {
    source.request_stop();
    event.Set();
  }
  bool Stopped() const { return event.IsSet(); }
};

// One answer that ended the attempt loop, with what its log line needs.
struct Exchange {
  mhttp::Request sent;
  mhttp::Response response;
  SteadyClock::time_point start;
  // Taken when Do returns; it divides the time spent waiting for the answer from the time spent on
  // the body.
  SteadyClock::time_point header_at;
};

class StandardPrefetcher : public Prefetcher {
 public:
  // Members are initialised in the order of their declaration, and maxPending() reads agent_cfg_
  // while the queue is being built. agent_cfg_ must therefore stay declared above prefetch_chan_.
  // The queue's size is fixed here and does not follow later settings.
  explicit StandardPrefetcher(Config cfg)
      : cache_(std::move(cfg.Cache)),
        versa_client_(std::move(cfg.VersaClient)),
        logger_(cfg.Instrm->Logger().With(
            {mlog::String("component", "prefetcher"), mlog::Uint("subprocess_id", i15n::NewID())})),
        agent_cfg_(std::move(cfg.AgentCfg)),
        prefetch_chan_(std::make_shared<mchan::Chan<std::string>>(static_cast<size_t>(maxPending()))),
        metric_failures_(cfg.Instrm->Counter("prefetcher", "failures")),
        metric_skips_(cfg.Instrm->Counter("prefetcher", "skips")),
        metric_fetches_(cfg.Instrm->Counter("prefetcher", "fetches")),
        metric_bytes_in_(cfg.Instrm->Counter("prefetcher", "bytes_in")),
        metric_bytes_out_(cfg.Instrm->Counter("prefetcher", "bytes_out")),
        metric_throughput_in_(cfg.Instrm->Throughput("upstream", "bytes_in_persec")),
        metric_throughput_out_(cfg.Instrm->Throughput("upstream", "bytes_out_persec")),
        metric_upstream_bytes_in_(cfg.Instrm->Counter("upstream", "bytes_in")),
        metric_upstream_bytes_out_(cfg.Instrm->Counter("upstream", "bytes_out")),
        http_logger_(mhttp::HTTPLogger(*cfg.Instrm, "upstream", "out")),
        metric_dropped_(cfg.Instrm->Counter("prefetcher", "dropped")) {}

  // Whether or not Run ever ran, no producer may wait for room after this.
  merrors::Status Cleanup() override {
    prefetch_chan_->Close();
    return {};
  }
  merrors::Status Init() override { return {}; }

  void Prefetch(std::string path) override {
    // Passed without a move, because the log line for a dropped path still reads it.
    if (prefetch_chan_->Send(path)) return;
    // The workers have stopped for good: waiting would never end.
    metric_dropped_->Add(1);
    logger_.Debug("dropped: prefetcher stopped", {mlog::String("path", cloudupload::Scrub(path))});
  }

  merrors::Status Run(herdly::SignalReceiver signals) override;

  // A setting of 0 or less still gives one worker, as a queue without a reader would block its
  // producers.
  int64_t concurrency() const { return std::max<int64_t>(1, agent_cfg_->Load()->PrefetchConcurrency); }
  // The floor of 1 also protects the conversion to size_t, where -1 would become a huge queue
  // size.
  int64_t maxPending() const { return std::max<int64_t>(1, agent_cfg_->Load()->PrefetchMaxPending); }

 private:
  void Work(int64_t index, RunStop& stop);
  // False when the stop ended the fetch (the worker then ends).
  bool Fetch(const mlog::Logger& logger, const std::string& path, RunStop& stop);
  void RecordExchange(const Exchange& ex, const std::optional<merrors::Error>& outcome);

  const std::shared_ptr<mcache::Cache> cache_;
  const mhttp::ClientPtr versa_client_;
  const mlog::Logger logger_;
  const config::RunningConfigPtr agent_cfg_;
  // Shared, so that the signal relay can hold the queue by its own reference.
  const std::shared_ptr<mchan::Chan<std::string>> prefetch_chan_;
  const std::shared_ptr<i15n::Counter> metric_failures_;
  const std::shared_ptr<i15n::Counter> metric_skips_;
  const std::shared_ptr<i15n::Counter> metric_fetches_;
  const std::shared_ptr<i15n::Counter> metric_bytes_in_;
  const std::shared_ptr<i15n::Counter> metric_bytes_out_;
  const std::shared_ptr<i15n::Throughput> metric_throughput_in_;
  const std::shared_ptr<i15n::Throughput> metric_throughput_out_;
  const std::shared_ptr<i15n::Counter> metric_upstream_bytes_in_;
  const std::shared_ptr<i15n::Counter> metric_upstream_bytes_out_;
  const std::shared_ptr<mhttp::Logger> http_logger_;
  // Paths given to Prefetch after the workers stopped.
  const std::shared_ptr<i15n::Counter> metric_dropped_;
};

// Blocks until the workers have ended. It fails when the relay or the whole set of workers cannot
// start, and on those ways out too the queue gets closed. The queue stays closed afterwards, so a
// later Run would have no new paths to fetch.
merrors::Status StandardPrefetcher::Run(herdly::SignalReceiver signals) {
  auto stop = std::make_shared<RunStop>();
  // After the stop no worker takes a path again; closing the queue also
  // releases producers that wait for room.
  cleanup::Cleanup close_queue([this, stop] {
    stop->Stop();
    prefetch_chan_->Close();
  });
  herdly::SignalForwarder relay;
  if (auto st = relay.Start(signals,
                            [stop, queue = prefetch_chan_](const herdly::SignalPtr& signal, const std::stop_token&) {
                              if (signal->HupSignal()) return true;  // a HUP asks for no stop
                              // The stop is set before the queue is closed, so a worker woken by
                              // the close already sees it and leaves the remaining paths alone.
                              stop->Stop();
                              queue->Close();
                              return false;
                            });
      !st) {
    return merrors::Fail(st.error().Wrap("prefetcher relay"));
  }

  const int64_t n = concurrency();
  std::vector<std::thread> workers;
  for (int64_t i = 0; i < n; ++i) {
    auto t = msync::StartThread([this, i, stop] { Work(i, *stop); });
    if (!t) {
      // A failed start costs one worker, not the run: with n = 4 and one failure, three carry on.
      logger_.Error("worker start failed", {mlog::Int("worker", i), mlog::Err(t.error())});
      continue;
    }
    workers.push_back(std::move(*t));
  }
  if (workers.empty()) return merrors::Failf("prefetcher: no worker could start");
  // The workers use this object through a bare pointer, so Run must not return before they have
  // ended.
  for (auto& t : workers) t.join();
  return {};
}

void StandardPrefetcher::Work(int64_t index, RunStop& stop) {
  const mlog::Logger logger = logger_.With({mlog::Int("worker", index)});
  logger.Debug("worker started");
  cleanup::Cleanup ended([&] { logger.Debug("worker shutdown"); });
  for (;;) {
    // A stop wins over a queue that still holds paths.
    if (stop.Stopped()) return;
    std::optional<std::string> path = prefetch_chan_->Recv();
    // Checked again because the stop may come while Recv waits; a path received by then is given
    // up.
    if (!path || stop.Stopped()) return;
    if (!Fetch(logger, *path, stop)) return;
  }
}

// A path that is skipped or fails returns true, so the worker goes on to the next one. The order
// matters: the path is checked before the cache item is made, and the item is made before the
// network is used.
bool StandardPrefetcher::Fetch(const mlog::Logger& logger, const std::string& path, RunStop& stop) {
  // Log lines use this scrubbed form; the request is built from path itself.
  const std::string shown = cloudupload::Scrub(path);
  ParsedPath parsed;
  switch (ParsePath(path, parsed)) {
    case PathProblem::kNone:
      break;
    case PathProblem::kSegments:
      logger.Debug("skip due to path parse failure", {mlog::String("path", shown)});
      metric_failures_->Add(1);
      return true;
    case PathProblem::kProjectID:
      // The logged project_id is empty because an empty segment is what leads to this case.
      logger.Debug("skip due to project_id parse failure",
                   {mlog::String("path", shown), mlog::String("project_id", "")});
      metric_failures_->Add(1);
      return true;
    case PathProblem::kHash:
      logger.Debug("skip due to hash parse failure", {mlog::String("path", shown), mlog::String("hash", "")});
      metric_failures_->Add(1);
      return true;
  }

  const mhttp::Context ctx = versa_client_->DefaultContext();
  std::optional<std::string> target = JoinVersaURL(mhttp::URLFromContext(ctx), path);
  if (!target) {
    logger.Debug("skip due to path outside the Versa service", {mlog::String("path", shown)});
    metric_failures_->Add(1);
    return true;
  }

  // Made before the request, so an item that already exists costs no download. The lambda holds
  // its own copy of the hash and gives the store the text that the MD5 must match.
  auto created = cache_->Create(
      parsed.ProjectID, parsed.Hash, mtime::Now(), mtime::Time(), 0, 0, -1, NewMD5Hasher(),
      [hash = parsed.Hash] { return hash; }, 0);
  if (!created) {
    // An existing item counts as a skip, not as a failure.
    if (merrors::Is(created.error(), mcache::ErrExist)) {
      metric_skips_->Add(1);
    } else {
      metric_failures_->Add(1);
      logger.Debug("cache.create", {mlog::String("project_id", parsed.ProjectID), mlog::String("hash", parsed.Hash),
                                    mlog::Err(created.error())});
    }
    return true;
  }
  // From here on, each way out has to close the item, by discard or by the Close after the
  // download.
  std::shared_ptr<mcache::File> item = std::move(*created);
  // Closing an item that did not get the whole file makes the store
  // discard it (its size or MD5 cannot match); that failure is the point.
  auto discard = [&item] { (void)item->Close(); };

  // Counted once per path, however many attempts follow.
  metric_fetches_->Add(1);
  const mlog::Logger dl =
      logger.With({mlog::String("project_id", parsed.ProjectID), mlog::String("hash", parsed.Hash),
                   mlog::String("method", "GET"), mlog::String("target", cloudupload::Scrub(*target))});
  const std::shared_ptr<mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
  const mhttp::AttemptHeaderFn header_fn = mhttp::AttemptHeaderFnFromContext(ctx);
  mtime::Duration delay = versa_client_->Delay();

  std::optional<Exchange> answer;
  // With a delay of 100 ms and three attempts, the first goes out at once, the second after a
  // jittered 100 ms and the third after a jittered 200 ms. With no attempts, answer stays empty
  // and the item is discarded below.
  for (int64_t attempt = 0; attempt < versa_client_->Attempts(); ++attempt) {
    const bool more = attempt + 1 < versa_client_->Attempts();
    if (attempt > 0) {
      if (stop.event.WaitFor(mtime::Jitter(delay).Chrono())) {
        discard();
        return false;
      }
      delay = delay * 2;
    }
    // Built anew for each attempt, because Do consumes the request. A request that cannot be built
    // ends the fetch without a retry.
    auto built = uniform->NewRequest("GET", *target, nullptr, "");
    if (!built) {
      dl.Error("gave up on mhttp.NewRequest error", {mlog::Err(built.error())});
      discard();
      return true;
    }
    mhttp::Request request = std::move(*built);
    // Headers already on the request win over those from header_fn. The prefetch header is set
    // after this loop, so it replaces a value given by either.
    for (const auto& [name, values] : header_fn()) {
      if (!request.header.Has(name)) request.header.SetValues(name, values);
    }
    request.header.Set(prefetchHeader, "yes");
    request.cancel = stop.source.get_token();
    // Read before the request is moved away; the response is tied to it below.
    const std::string id = request.header.Get(mhttp::IDHeader);

    Exchange ex;
    ex.sent = request;  // the transport consumes its own copy
    ex.start = SteadyClock::now();
    auto got = versa_client_->Do(std::move(request));
    if (!got) {
      // An error after the stop is taken as the stop's doing: it is neither logged nor retried.
      if (stop.Stopped()) {
        discard();
        return false;
      }
      std::vector<mlog::Field> fields{mlog::String("error", cloudupload::Scrub(got.error().Message()))};
      // The delay before jitter, so the real wait can differ from the logged one.
      if (more) fields.push_back(mlog::String("will retry after", delay.String()));
      dl.Warn("preftchr.versaClient.do error", fields);
      continue;
    }
    ex.header_at = SteadyClock::now();
    ex.response = std::move(uniform->Response(*got, id));
    const int status = ex.response.status_code;
    // Only 500 to 599 is tried again. A 404 or a redirect status is a final answer and leaves the
    // loop, to be sorted out below.
    if (status < 500 || status >= 600) {
      answer = std::move(ex);
      break;
    }
    if (ex.response.body) (void)ex.response.body->Close();  // a 5xx body is not wanted
    // Failed attempts that got an answer are recorded too; those that ended in a transport error
    // are not, having no response.
    RecordExchange(ex, std::nullopt);
    std::vector<mlog::Field> fields{mlog::Int("status", status)};
    if (more) fields.push_back(mlog::String("will retry after", delay.String()));
    dl.Warn("received server error status", fields);
  }
  if (!answer) {
    discard();
    return true;
  }

  mhttp::Response& resp = answer->response;
  const int status = resp.status_code;
  if (status >= 200 && status < 300) {
    // A negative length means that the server gave none, so no size is announced to the store.
    if (resp.content_length >= 0) {
      if (auto st = item->SetExpectedSize(resp.content_length); !st) {
        dl.Error("cacheFile.SetExpectedSize error", {mlog::Err(st.error())});
      }
    }
    std::optional<merrors::Error> outcome;
    if (resp.body) {
      // At least 1024 bytes, since reading into an empty buffer would make no progress.
      std::vector<char> buf(static_cast<size_t>(std::max<int64_t>(1024, versa_client_->ChunkSize())));
      for (;;) {
        mhttp::IOResult r = resp.body->Read(buf);
        // Bytes are written before the error is looked at, because a read may bring its last bytes
        // together with the end of the body.
        if (r.n > 0) {
          auto w = item->Write(std::span<const char>(buf.data(), r.n));
          if (!w) {
            outcome = w.error();
            break;
          }
        }
        if (r.err) {
          if (!r.AtEOF()) outcome = *r.err;
          break;
        }
      }
    }
    auto closed = item->Close();
    if (resp.body) (void)resp.body->Close();  // read to its end, or abandoned after a failure
    // The first error wins: a failed Close is reported only when reading and writing went well.
    if (!outcome && !closed) outcome = closed.error();
    RecordExchange(*answer, outcome);
    // Asked after the item is closed and the exchange recorded, so a download that was finished in
    // time is still kept.
    if (stop.Stopped()) return false;
    if (!outcome) dl.Debug("prefetched");
    return true;
  }
  if (status == 404) {
    dl.Error("server responded with 'not found'", {mlog::Int("status", status)});
  } else {
    dl.Error("server gave unexpected response status", {mlog::Int("status", status)});
  }
  if (resp.body) (void)resp.body->Close();  // not wanted
  discard();
  RecordExchange(*answer, std::nullopt);
  return true;
}

// Call this once the body has been read or closed, so that its byte count is final. If the header
// came after 40 ms and the body ended at 100 ms, body_ns covers 60 ms and the log line gets 40 ms
// and about 100 ms.
void StandardPrefetcher::RecordExchange(const Exchange& ex, const std::optional<merrors::Error>& outcome) {
  const auto now = SteadyClock::now();
  const auto body_ns = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - ex.header_at).count()));
  // The cast gives null for an absent body or one that does not count its bytes, and then nothing
  // is added for the outgoing side.
  if (auto* out = dynamic_cast<mhttp::Body*>(ex.sent.body.get())) {
    const auto n = static_cast<uint64_t>(std::max<int64_t>(0, out->ByteCount()));
    metric_bytes_out_->Add(static_cast<double>(n));
    metric_upstream_bytes_out_->Add(static_cast<double>(n));
    metric_throughput_out_->Add(n, body_ns);
  }
  // Stays 0 without a counting body; the incoming side is recorded even so.
  uint64_t in = 0;
  if (auto* body = dynamic_cast<mhttp::Body*>(ex.response.body.get())) {
    in = static_cast<uint64_t>(std::max<int64_t>(0, body->ByteCount()));
  }
  metric_bytes_in_->Add(static_cast<double>(in));
  metric_upstream_bytes_in_->Add(static_cast<double>(in));
  metric_throughput_in_->Add(in, body_ns);
  http_logger_->LogFromClient(ex.sent, ex.response, mtime::Duration(ex.header_at - ex.start), Since(ex.start), outcome);
}

}  // namespace

// "/a/b/p/c/d/h?x" splits into seven parts, the first one empty, and gives ProjectID "p" and Hash
// "h". A slash inside the query adds a part, so such a path is refused. out is written only on
// success.
PathProblem ParsePath(std::string_view path, ParsedPath& out) {
  const std::vector<std::string_view> segs = SplitSlash(path);
  if (segs.size() != 7) return PathProblem::kSegments;
  if (segs[3].empty()) return PathProblem::kProjectID;
  // Without a '?', find returns npos and substr keeps the whole segment.
  const std::string_view hash = segs[6].substr(0, segs[6].find('?'));
  if (hash.empty()) return PathProblem::kHash;
  out.ProjectID = std::string(segs[3]);
  out.Hash = std::string(hash);
  return PathProblem::kNone;
}

// Appends path to base as plain text and returns nothing when the result would leave the base's
// server.
std::optional<std::string> JoinVersaURL(std::string_view base, std::string_view path) {
  // The leading slash ends the host part; without it, path could run on into the host name.
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto b = murl::ParseURL(base);
  if (!b || b->scheme.empty() || b->host.empty()) return std::nullopt;
  std::string joined = std::string(base) + std::string(path);
  auto j = murl::ParseURL(joined);
  // The joined text is parsed again and must keep the scheme, host and user of base, so the check
  // covers the very string that will be requested.
  if (!j || j->scheme != b->scheme || j->host != b->host || j->has_user != b->has_user || j->user != b->user) {
    return std::nullopt;
  }
  return joined;
}

std::shared_ptr<Prefetcher> NewStandardPrefetcher(Config cfg) {
  return std::make_shared<StandardPrefetcher>(std::move(cfg));
}

}  // namespace spedra::prefetcher
