/*
 * One pass turns the registry's traffic meters into gauges, once a day reports figures derived
 * from them, then scrapes the registry for the upload and the file. The steps share one State,
 * which the worker and a running pass both own, so a pass can outlive the Run that started it.
 * Init must come before the first Run, because it sets the time the daily report is compared with.
 * Gauges are set before the scrape, so one pass's results are in its own upload and file. The
 * write at the stop closes the file to late passes.
 */
#include "internal/metrics/uploader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "internal/zdxcli/senders.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/mutex.h"
#include "product.h"

namespace spedra::metrics {
namespace {

constexpr mtime::Duration kZDXPeriod = mtime::Duration(24LL * 3600 * 1'000'000'000);
constexpr mtime::Duration kZDXResolveTimeout = mtime::Duration(60LL * 1'000'000'000);
// The most of a scrape uploaded and persisted.
constexpr size_t kMaxScrapeBytes = 1048576;
// The longest line the filter takes.
constexpr size_t kMaxLineBytes = 65536;
// It must end in a newline, since the first meter line is appended straight after it.
constexpr std::string_view kPersistedHeader = "# persisted throughput\n";

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A float truncated to a signed 64-bit integer, saturating where it does
// not fit (a NaN reads as 0).
int64_t Trunc(double v) {
  if (std::isnan(v)) return 0;
  // INT64_MAX has no exact double, and this literal rounds up to 2^63. With >=, that value
  // saturates too instead of reaching the cast, which is undefined for results outside the range.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The counter names of the cache metrics of one front end.
std::string CacheCounterName(std::string_view component, std::string_view name) {
  // A component whose name ends in "cache" keeps the bare counter name; others get a prefix. So
  // "http" with "hits" gives "cache_hits", while "mycache" would give "hits".
  const bool own = component.size() >= 5 && component.substr(component.size() - 5) == "cache";
  return own ? std::string(name) : "cache_" + std::string(name);
}

}  // namespace

// Everything a pass touches lives here and not in the worker, because the lambda in Run holds a
// share of it for as long as the pass lasts.
struct StandardUploader::State {
  std::shared_ptr<i15n::I15N> instrm;
  config::RunningConfigPtr cfg;
  std::string persist_path;
  mhttp::ClientPtr service;
  cloudupload::ConfigUpdateTrigger update;
  std::function<mtime::Time()> now;
  mlog::Logger logger;

  std::shared_ptr<i15n::Counter> downstream_bytes_out;
  std::shared_ptr<i15n::Counter> downstream_cached_bytes_out;
  std::shared_ptr<i15n::Throughput> downstream_bytes_out_persec;
  std::shared_ptr<i15n::Throughput> downstream_cached_bytes_out_persec;
  std::shared_ptr<i15n::Throughput> upstream_bytes_in_persec;
  std::shared_ptr<i15n::Gauge> download_efficiency;
  std::shared_ptr<i15n::Gauge> download_seconds;
  std::shared_ptr<i15n::Gauge> download_saved_seconds;
  std::shared_ptr<i15n::Counter> versa_hits, versa_misses, pxmv2_hits, pxmv2_misses;
  ZDXMetrics zdx;

  // Set by Init, used by passes, which never overlap.
  mtime::Time zdx_upload_time;

  // Serialises the file's writers: the passes and the write at the stop.
  // Once the stop has written the file, a pass that a stop cut short and
  // that finishes later keeps its older scrape to itself.
  msync::Mutex persist_lock;
  // Set under the lock after a successful write at the stop and never cleared, so later calls of
  // Persist return without writing.
  bool persisted_at_stop SPEDRA_GUARDED_BY(persist_lock) = false;

  // Moves the fields out of the caller's config. Members are initialised in declaration order, so
  // instrm has to stay declared ahead of the meters that are fetched through it. An empty Now
  // falls back to the real clock.
  State(UploaderConfig& c, mlog::Logger l)
      : instrm(std::move(c.Instrm)),
        cfg(std::move(c.AgentCfg)),
        persist_path(std::move(c.PersistPath)),
        service(std::move(c.ServiceClient)),
        update(std::move(c.UpdateConfig)),
        now(c.Now ? std::move(c.Now) : mtime::Now),
        logger(std::move(l)),
        downstream_bytes_out(instrm->Counter("downstream", "bytes_out")),
        downstream_cached_bytes_out(instrm->Counter("downstream", "cached_bytes_out")),
        downstream_bytes_out_persec(instrm->Throughput("downstream", "bytes_out_persec")),
        downstream_cached_bytes_out_persec(instrm->Throughput("downstream", "cached_bytes_out_persec")),
        upstream_bytes_in_persec(instrm->Throughput("upstream", "bytes_in_persec")),
        download_efficiency(instrm->Gauge("download", "efficiency")),
        download_seconds(instrm->Gauge("download", "seconds")),
        download_saved_seconds(instrm->Gauge("download", "saved_seconds")),
        versa_hits(instrm->Counter("http", CacheCounterName("http", "hits"))),
        versa_misses(instrm->Counter("http", CacheCounterName("http", "misses"))),
        pxmv2_hits(instrm->Counter("protobuf", CacheCounterName("protobuf", "hits"))),
        pxmv2_misses(instrm->Counter("protobuf", CacheCounterName("protobuf", "misses"))),
        zdx(NewZDXMetrics(*instrm, "zdx")) {}

  // Each meter is read once here, because a rolling read covers the time since the one before it;
  // a second read in the same pass would see next to nothing.
  void Efficiency() {
    const double cached = downstream_cached_bytes_out->RollingRead();
    const double down = downstream_bytes_out->RollingRead();
    const double down_rate = downstream_bytes_out_persec->RollingRead().rate;
    const double cached_rate = downstream_cached_bytes_out_persec->RollingRead().rate;
    const double up_rate = upstream_bytes_in_persec->RollingRead().rate;
    // The two counters can be out of step, so the share is held to 100: 200 cached of 100 sent
    // gives 100, not 200. No traffic gives 0 and avoids dividing by zero.
    download_efficiency->Set(down > 0 ? std::min(100.0, 100 * cached / down) : 0);
    download_seconds->Set(down_rate > 0 ? down / down_rate : 0);
    double saved = 0;
    // Time the cached bytes would have taken upstream less the time they took from the cache: 400
    // bytes at 100 B/s and 400 B/s give 4 - 1 = 3 seconds. A cache slower than the upstream gives
    // 0.
    if (up_rate > 0 && cached_rate > 0) saved = std::max(0.0, cached / up_rate - cached / cached_rate);
    download_saved_seconds->Set(saved);
  }

  // cur - last of one counter into its 24-hour gauge, 0 when negative.
  static int64_t Period(const i15n::Counter& counter, i15n::Gauge& period, i15n::Gauge& last) {
    const int64_t cur = Trunc(counter.Read());
    const int64_t diff = cur - Trunc(last.Read());
    period.Set(static_cast<double>(std::max<int64_t>(diff, 0)));
    // The baseline follows the counter even when it went backwards, so after a reset from 900 to
    // 500 this period shows 0 and the next one counts from 500.
    last.Set(static_cast<double>(cur));
    return std::max<int64_t>(diff, 0);
  }

  // Works from plain reads and baselines kept in gauges, not from rolling reads, so it does not
  // disturb Efficiency and its differences can span a restart.
  void DailyFigures(const config::Config& c) {
    const mtime::Time t = now();
    const bool allowed = !zdxcli::IsEnvZDXDisable() || Lower(c.EnvironmentType) == "unittest";
    // The comparison is strict: a pass at exactly the due time does not report. Returning here
    // leaves the baselines as they were, so a later report covers the whole gap.
    if (!c.ZDXOptIn || !allowed || !t.After(zdx_upload_time)) return;
    zdx.LastZDXMetricTimestamp->Set(static_cast<double>(t.Unix()));
    // The next due time is fixed before anything is sent, so a failed post is not repeated until
    // the next period.
    zdx_upload_time = t.Add(kZDXPeriod);

    std::string ip;
    // A failed lookup is logged and the events still go out, with the address left empty.
    if (auto resolved = mnet::OurIPToReachURL(zdxcli::BaseURL(), kZDXResolveTimeout)) {
      ip = *resolved;
    } else {
      logger.Error("Failed to Resolve IP for ZDX events.",
                   {mlog::String("error", cloudupload::Scrub(resolved.error().Message()))});
    }

    const double cached_total = downstream_cached_bytes_out->Read();
    const int64_t d = Trunc(cached_total - zdx.LastDownstreamCachedBytesValue->Read());
    // Whole MiB, rounded down: a growth of half a MiB reports 0, and a counter that fell reports 0
    // as well.
    const int64_t bandwidth = d < 0 ? 0 : d / 1048576;
    zdx.BandwidthSaved24h->Set(static_cast<double>(bandwidth));
    zdx.LastDownstreamCachedBytesValue->Set(cached_total);

    const int64_t u = Trunc(upstream_bytes_in_persec->Read().rate);
    const i15n::ThroughputReading cached = downstream_cached_bytes_out_persec->Read();
    const int64_t cr = Trunc(cached.rate);
    // The count is unsigned and is capped so that it cannot turn negative in the signed arithmetic
    // below.
    const int64_t n = cached.count > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(cached.count);
    const int64_t last_saved = Trunc(zdx.LastTimeSavedValue->Read());
    int64_t time_saved = 0;
    // A rate under 1 B/s truncates to 0. The division is then skipped and the last saved value
    // stays, so 42 remains 42 for the next report.
    if (u > 0) {
      // Seconds saved over the meters' whole life, in integer division: 5,000,000 bytes at 1000
      // and 500,000 B/s give 5000 - 10 = 4990. Subtracting the last total leaves this period's
      // share.
      const int64_t x = n / u - (cr > 0 ? n / cr : 0);
      zdx.LastTimeSavedValue->Set(static_cast<double>(x < 0 ? 0 : x));
      time_saved = std::max<int64_t>(x - last_saved, 0);
    }
    zdx.TimeSaved24h->Set(static_cast<double>(time_saved));

    auto metrics_sent = zdxcli::PostAgentMetrics("versa", c.OrgID, bandwidth, time_saved, c.AgentID, c.ZDXAgentUUID,
                                                 c.EnvironmentType, Version, ip);
    if (metrics_sent) {
      logger.Debug("Posted Agent Metrics to ZDX.");
    } else {
      logger.Error("Failed to Post Agent Metics to ZDX.",
                   {mlog::String("error", cloudupload::Scrub(metrics_sent.error().Message()))});
    }

    std::vector<std::string> cache_types;
    if (c.PXMV2Enabled) cache_types.emplace_back("pxmv2");
    if (c.VersaEnabled) cache_types.emplace_back("versa");
    // All four baselines move before the post and whatever the enabled cache types are, so neither
    // a failed send nor a disabled cache makes the next period count the same hits again.
    const int64_t vh = Period(*versa_hits, *zdx.VersaCacheHits24h, *zdx.LastVersaCacheHitsValue);
    const int64_t vm = Period(*versa_misses, *zdx.VersaCacheMisses24h, *zdx.LastVersaCacheMissesValue);
    const int64_t ph = Period(*pxmv2_hits, *zdx.Pxmv2CacheHits24h, *zdx.LastPxmv2CacheHitsValue);
    const int64_t pm = Period(*pxmv2_misses, *zdx.Pxmv2CacheMisses24h, *zdx.LastPxmv2CacheMissesValue);
    auto cache_sent = zdxcli::PostAgentCacheMetrics(std::move(cache_types), c.OrgID, Version, c.EnvironmentType,
                                                    c.ZDXAgentUUID, vh, vm, ph, pm, ip);
    if (cache_sent) {
      logger.Debug("Posted Cache Metrics to ZDX.");
    } else {
      logger.Error("Failed to Post Cache Metrics to ZDX.",
                   {mlog::String("error", cloudupload::Scrub(cache_sent.error().Message()))});
    }
  }

  // Returns nothing: a failure is logged here, with the update trigger handed along, and Pass goes
  // on to write the file.
  void Upload(const config::Config& c, const std::string& text) {
    const std::string target = "/api/v1/orgs/" + c.OrgID + "/spedras/" + c.AgentID + "/metrics";
    mhttp::Context ctx = cloudupload::UploadContext(*service, logger);
    auto answer = service->Attempt(ctx, "POST", target, "text/plain", text, true, false);
    if (!answer) cloudupload::LogAttemptFailure(logger, answer.error(), update);
  }

  void Persist(const config::Config& c, std::string_view body, bool at_stop) {
    // Held from the check to the commit, so the write at the stop either waits for a pass's write
    // and replaces it, or comes first and makes that pass return.
    msync::MutexLock lock(&persist_lock);
    if (persisted_at_stop) return;
    const std::string dir = mfilepath::Join({persist_path, c.RuntimeDir});
    const std::string target = dir + "/" + std::string(ProductSlug) + ".metrics";
    std::string text(kPersistedHeader);
    // Raw bytes and nanoseconds are written rather than the rate, so a restored meter can carry on
    // accumulating.
    for (const auto& meter : instrm->Throughputs()) {
      const i15n::ThroughputReading r = meter->Read();
      text += fmt::format("{} {} {} {} {}\n", instrm->Namespace(), meter->Component(), meter->Name(), r.count,
                          r.nanoseconds);
    }
    // The empty line marks where the meter lines end and the scrape begins.
    text += '\n';
    text.append(body);
    auto warn = [&](const mfs::SaveError& e) {
      std::string_view step;
      switch (e.step) {
        case mfs::Step::kCreateTemp:
          step = "TempFile";
          break;
        case mfs::Step::kWrite:
          step = "Write";
          break;
        case mfs::Step::kClose:
          step = "Close";
          break;
        case mfs::Step::kRename:
          step = "Rename";
          break;
        case mfs::Step::kSyncDir:
          return;  // the new file is in place
      }
      logger.Warn(fmt::format("could not persist metrics, {} error", step), {mlog::Err(e.error)});
    };
    // The same owner-only mode a temporary file gets; the kit that reads
    // the file back runs as the same user.
    auto file = mfs::AtomicFile::Create(target, 0600, ".metrics.");
    if (!file) return warn(file.error());
    if (auto w = file->Write(text); !w) return warn(w.error());
    if (auto done = file->Commit(); !done) return warn(done.error());
    // Reached only when Commit reports success; after a failed write at the stop the flag stays
    // false.
    persisted_at_stop = at_stop;
  }

  // The scrape that the file carries, cut to its limit; none after a
  // failed scrape, which is logged.
  std::optional<i15n::Scrape> ScrapeForFile() {
    i15n::Scrape scrape = i15n::ScrapeMetrics(*instrm->MetricsHTTPHandler());
    // Cut before the status check, so the body logged for a failed scrape is bounded too. The cut
    // is by bytes and may fall inside a line.
    if (scrape.body.size() > kMaxScrapeBytes) scrape.body.resize(kMaxScrapeBytes);
    if (scrape.status < 200 || scrape.status > 299) {
      logger.Error("metrics request failed", {mlog::Int("status", scrape.status), mlog::String("body", scrape.body)});
      return std::nullopt;
    }
    return scrape;
  }

  // The file once more when the agent stops, so that the totals since the
  // last pass survive a restart. Nothing is uploaded and no rolling read
  // is taken.
  void PersistAtStop() {
    std::shared_ptr<const config::Config> c = cfg->Load();
    if (auto scrape = ScrapeForFile()) Persist(*c, scrape->body, true);
  }

  // One configuration snapshot serves the whole pass, so a reload midway cannot mix two
  // organisations or directories.
  void Pass() {
    std::shared_ptr<const config::Config> c = cfg->Load();
    Efficiency();
    DailyFigures(*c);

    const std::optional<i15n::Scrape> scrape = ScrapeForFile();
    // Without a scrape there is neither upload nor write, and the previous file stays in place.
    if (!scrape) return;
    const std::string_view body = scrape->body;
    if (c->VersaEnabled) {
      FilteredScrape filtered = FilterScrape(body);
      // A filter error does not stop the upload; the lines kept before the overlong one are still
      // sent.
      if (filtered.error) {
        logger.Error("metrics parsing failed", {mlog::String("body", body), mlog::Err(*filtered.error)});
      }
      Upload(*c, filtered.text);
    }
    Persist(*c, body, false);
  }
};

StandardUploader::StandardUploader(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The restored timestamp keeps the daily rhythm over a restart. A value of 0 means no report was
// recorded, so the first one falls due a full period from now.
merrors::Status StandardUploader::Init() {
  const double last = state_->zdx.LastZDXMetricTimestamp->Read();
  const int64_t t = Trunc(last);
  state_->zdx_upload_time = t != 0 ? mtime::Unix(t, 0).Add(kZDXPeriod) : state_->now().Add(kZDXPeriod);
  return {};
}

merrors::Status StandardUploader::Cleanup() {
  state_->PersistAtStop();
  return {};
}

// The lambda copies the shared pointer, which keeps State alive for a pass still running after a
// stop signal has ended this call.
merrors::Status StandardUploader::Run(herdly::SignalReceiver signals) {
  // However the pass ended (or was skipped), the worker ends the same way.
  (void)runner_.Run(signals, [state = state_] { state->Pass(); });
  return {};
}

std::shared_ptr<StandardUploader> NewStandardUploader(UploaderConfig cfg) {
  // The logger has to be taken before State is built, since its constructor moves Instrm out of
  // cfg.
  mlog::Logger logger = cfg.Instrm->Logger().With(
      {mlog::String("component", "metrics_uploader"), mlog::Uint("subprocess_id", i15n::NewID())});
  return std::make_shared<StandardUploader>(std::make_shared<StandardUploader::State>(cfg, std::move(logger)));
}

FilteredScrape FilterScrape(std::string_view body) {
  FilteredScrape out;
  bool first = true;
  size_t from = 0;
  while (from < body.size()) {
    size_t nl = body.find('\n', from);
    std::string_view line = body.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    from = nl == std::string_view::npos ? body.size() : nl + 1;
    // One carriage return is removed before the length check, so it does not count towards the
    // limit, and a line holding nothing else counts as empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) {
      out.error = merrors::Error("bufio.Scanner: token too long");
      break;
    }
    if (line.empty()) continue;
    // The trailing space is part of the match: a bare "# TYPE" or "#TYPE x" is dropped as a
    // comment.
    if (line.front() == '#' && !line.starts_with("# TYPE ")) continue;
    // The separator goes in front of every kept line but the first, which is why the text has no
    // final newline.
    if (!first) out.text += '\n';
    out.text.append(line);
    first = false;
  }
  return out;
}

}  // namespace spedra::metrics
