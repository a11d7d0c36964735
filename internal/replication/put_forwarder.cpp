/*
 * Each committed key crosses two queues: Pump moves it from the store's channel to a bounded one,
 * and a Work thread splits it into namespace and key and calls forward, which sends the item to
 * one target after another. Init must come before Run, because it fills the two host maps that the
 * threads then read without a lock. Punishments change while the threads run and so have
 * punishedLock_. Run ends by setting stop_, closing the queue and the connections, and joining the
 * threads.
 */
#include "internal/replication/put_forwarder.h"

#include <limits>

#include "internal/config/config.h"
#include "internal/replication/endpoint.h"
#include "internal/replication/send_item.h"
#include "pkg/mcache/records.h"
#include "pkg/msync/thread.h"
#include "pkg/pb/wire.h"

namespace spedra::replication {

namespace {

constexpr int64_t kDefaultConcurrency = 100;
constexpr int64_t kDefaultErrorLimit = 60;
constexpr mtime::Duration kDefaultErrorInterval = mtime::Minute;
constexpr mtime::Duration kDefaultPunishment = mtime::Hour;
constexpr size_t kDefaultQueueSize = 1024;
// How long the pump waits on the store's queue before it looks at the stop.
constexpr auto kPumpPoll = std::chrono::milliseconds(100);
// At most one line about dropped keys per this interval.
constexpr auto kDropLogInterval = std::chrono::seconds(10);

}  // namespace

PutForwarder::PutForwarder(PutForwarderConfig cfg)
    : instrm(std::move(cfg.Instrm)),
      cache(std::move(cfg.Cache)),
      endpoints(std::move(cfg.Endpoints)),
      now(cfg.Now ? std::move(cfg.Now) : mtime::Clock(mtime::Now)) {
  logger = (instrm ? instrm->Logger() : mlog::Logger::Nop()).With({mlog::String("component", "put forwarder")});
  // The settings are copied here once, so a later change of the running config does not reach a
  // forwarder already built.
  std::shared_ptr<const config::Config> agent = cfg.AgentCfg ? cfg.AgentCfg->Load() : config::NewConfig();
  errorRateLimit = agent->ProtobufForwardPutsErrorRateLimit;
  errorRateInterval = agent->ProtobufForwardPutsErrorRateInterval;
  errorRatePunishment = agent->ProtobufForwardPutsErrorRatePunishment;
  concurrency = agent->ProtobufForwardPutsConcurrency;
  // Zero and negative sizes both take the default; a negative one cast to size_t would be huge.
  queueSize =
      agent->ProtobufForwardPutsQueue > 0 ? static_cast<size_t>(agent->ProtobufForwardPutsQueue) : kDefaultQueueSize;
  metricPuts = instrm->Counter("protobuf", "forwarder_puts");
  metricBytes = instrm->Counter("protobuf", "forwarder_bytes");
  metricSupercededs = instrm->Counter("protobuf", "forwarder_supercededs");
  metricErrors = instrm->Counter("protobuf", "forwarder_errors");
}

PutForwarder::~PutForwarder() {
  for (auto& [addr, host] : addrToConn) (void)host.conn->Close();
}

std::shared_ptr<PutForwarder> NewPutForwarder(PutForwarderConfig cfg) {
  return std::make_shared<PutForwarder>(std::move(cfg));
}

merrors::Status PutForwarder::Init() {
  // A limit of 0 selects all three defaults together, so an interval or punishment configured
  // beside it is overwritten.
  if (errorRateLimit == 0) {
    errorRateLimit = kDefaultErrorLimit;
    errorRateInterval = kDefaultErrorInterval;
    errorRatePunishment = kDefaultPunishment;
  } else if (errorRateLimit < 0) {
    // No limit: a host is never skipped.
    errorRateLimit = std::numeric_limits<int64_t>::max();
    errorRateInterval = mtime::Second;
    errorRatePunishment = mtime::Duration(0);
  }
  // A limiter needs a span of time to refill over.
  if (errorRateInterval.Nanoseconds() <= 0) errorRateInterval = kDefaultErrorInterval;
  if (concurrency == 0) concurrency = kDefaultConcurrency;
  // With a negative count the loop in Run would start no worker, and nothing would take keys from
  // the queue.
  if (concurrency < 0) concurrency = 1;

  for (const std::string& text : endpoints) {
    auto ep = parseProtobufEndpoint(text);
    if (!ep) {
      // A bad endpoint costs only itself: Init still succeeds, even when no endpoint is left and
      // forward finds no targets.
      logger.Error("skipping endpoint", {mlog::String("endpoint", text), mlog::Err(ep.error())});
      continue;
    }
    // Endpoints that name the same host for different namespaces share one connection and one
    // limiter, so failures in one namespace can get the host skipped for all. The TLS setting is
    // that of the first one listed.
    if (addrToConn.find(ep->host) == addrToConn.end()) {
      Host h;
      pb::ConnConfig cc;
      cc.TLS = ep->tls;
      h.conn = pb::NewStandardConn(ep->host, std::move(cc));
      h.limiter = mtime::NewRateLimiter(errorRateLimit, errorRateInterval, now);
      addrToConn.emplace(ep->host, std::move(h));
    }
    // Hosts keep the order of the configuration, and a host listed twice for a namespace is
    // entered twice.
    namespaceToAddrs[ep->nspace].push_back(ep->host);
  }
  return {};
}

// The usual answer needs only the shared lock. The end of the punishment still counts as punished:
// with an hour given at 12:00:00 the host is skipped at 13:00:00 and tried again just after.
bool PutForwarder::Punished(const std::string& host) {
  {
    msync::ReaderLock lock(&punishedLock_);
    auto it = addrToPunished.find(host);
    if (it == addrToPunished.end()) return false;
    if (!it->second.Before(now())) return true;
  }
  msync::WriterLock lock(&punishedLock_);
  auto it = addrToPunished.find(host);
  // Looked up again because the lock was let go in between: another worker may have erased the
  // entry or set a new punishment, which must stay.
  if (it != addrToPunished.end() && it->second.Before(now())) addrToPunished.erase(it);
  return false;
}

void PutForwarder::forward(const std::string& ns, const std::string& key) {
  const mlog::Logger log = logger.With({mlog::String("namespace", ns), mlog::String("key", key)});
  // These point at strings inside namespaceToAddrs, which stay in place because the map does not
  // change after Init.
  std::vector<const std::string*> targets;
  // Without this test an empty namespace would find the hosts listed without a namespace here and
  // again below, and send to them twice.
  if (!ns.empty()) {
    if (auto it = namespaceToAddrs.find(ns); it != namespaceToAddrs.end()) {
      for (const auto& h : it->second) targets.push_back(&h);
    }
  }
  if (auto it = namespaceToAddrs.find(""); it != namespaceToAddrs.end()) {
    for (const auto& h : it->second) targets.push_back(&h);
  }
  for (const std::string* host : targets) {
    if (stop_.IsSet()) return;
    if (Punished(*host)) continue;
    // Cannot throw: Init enters each host of namespaceToAddrs in addrToConn too.
    Host& target = addrToConn.at(*host);
    // Opened anew for each host, and as a use of the item.
    auto opened = cache->Open(ns, key);
    if (!opened) {
      // An item may be gone from the store by the time its key is reached, which is no error.
      // Either way the remaining hosts are given up, since they need the same item.
      if (!merrors::Is(opened.error(), merrors::ErrNotExist)) {
        log.Error("error opening cache file", {mlog::Err(opened.error())});
      }
      return;
    }
    const std::shared_ptr<mcache::File> file = *opened;
    merrors::Status st =
        SendItem(*target.conn, ns, key, *file, log, {}, [this](size_t n) { metricBytes->Add(static_cast<double>(n)); });
    if (!st) {
      // A superceded put says nothing bad about the host, so it uses up none of its error
      // allowance and the connection stays open.
      if (merrors::Is(st.error(), pb::ErrSuperceded)) {
        metricSupercededs->Add(1);
      } else {
        // The limiter is asked only after a failure, so it measures errors and not puts. The
        // failure it refuses starts the punishment.
        if (!target.limiter->Allow()) {
          msync::WriterLock lock(&punishedLock_);
          addrToPunished[*host] = now().Add(errorRatePunishment);
        }
        metricErrors->Add(1);
        log.Warn("error forwarding", {mlog::String("destination", target.conn->Addr()), mlog::Err(st.error())});
        (void)target.conn->Close();  // always succeeds; the next put reconnects
      }
    }
    // A reader's close has nothing to report that the put did not.
    (void)file->Close();
    // Counts attempts: failed and superceded puts are included, skipped hosts and items that could
    // not be opened are not.
    metricPuts->Add(1);
  }
}

void PutForwarder::Pump(const std::shared_ptr<mchan::Chan<std::string>>& queue) {
  const std::shared_ptr<mchan::Chan<std::string>> committed = cache->CommittedChan();
  int64_t sinceLine = 0;
  std::optional<std::chrono::steady_clock::time_point> lastLine;
  while (!stop_.IsSet()) {
    std::optional<std::string> ck;
    const mchan::RecvStatus got = committed->RecvFor(ck, kPumpPoll);
    if (got == mchan::RecvStatus::kClosed) break;
    if (got != mchan::RecvStatus::kOk) continue;
    if (queue->TrySend(std::move(*ck))) continue;
    // TrySend fails on a full queue and on a closed one. Closed means that Run is stopping, so the
    // key is not counted as dropped.
    if (queue->Closed()) break;
    const int64_t total = dropped_.fetch_add(1) + 1;
    ++sinceLine;
    const auto t = std::chrono::steady_clock::now();
    // The first drop is logged at once, later ones add up in silence. If 500 more follow within 10
    // seconds, the next drop after that logs 501 as dropped and 502 as the total.
    if (!lastLine || t - *lastLine >= kDropLogInterval) {
      logger.Warn("forwarder queue full; committed keys not forwarded",
                  {mlog::Int("dropped", sinceLine), mlog::Int("dropped_total", total),
                   mlog::Uint("queue_size", queue->Capacity())});
      lastLine = t;
      sinceLine = 0;
    }
  }
}

void PutForwarder::Work(const std::shared_ptr<mchan::Chan<std::string>>& queue) {
  for (;;) {
    std::optional<std::string> ck = queue->Recv();
    // The stop is checked after the receive as well, so keys still queued when Run stops are
    // discarded instead of sent.
    if (!ck || stop_.IsSet()) return;
    auto [ns, key] = mcache::NamespaceKeyFromCairnCacheKey(*ck);
    if (ns.empty() || key.empty()) {
      logger.Warn("got a strange cacheKey from cache's CommittedChan",
                  {mlog::String("cacheKey", *ck), mlog::String("namespace", ns), mlog::String("key", key)});
      continue;
    }
    forward(ns, key);
  }
}

merrors::Status PutForwarder::Run(herdly::SignalReceiver signals) {
  auto queue = std::make_shared<mchan::Chan<std::string>>(queueSize);
  std::vector<std::thread> threads;
  // A thread that cannot be started is logged, and Run carries on with the others.
  auto start = [&](std::function<void()> fn) {
    auto t = msync::StartThread(std::move(fn));
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      logger.Error("error starting put forwarder thread", {mlog::Err(t.error())});
    }
  };
  for (int64_t i = 0; i < concurrency; ++i) start([this, queue] { Work(queue); });
  start([this, queue] { Pump(queue); });

  for (;;) {
    std::optional<herdly::SignalPtr> sig = signals.Recv();
    // A hang-up signal is ignored; another signal, or the end of the signal queue, stops the
    // forwarder.
    if (!sig || !(*sig)->HupSignal()) break;
  }
  // Set before the queue is closed, so that workers woken by the close see the stop and do not
  // forward what is left. The join comes last because the threads use this object's members.
  stop_.Set();
  queue->Close();
  // Puts waiting on a peer that does not answer end now.
  for (auto& [addr, host] : addrToConn) (void)host.conn->Close();
  for (auto& t : threads) t.join();
  return {};
}

merrors::Status PutForwarder::Cleanup() {
  for (auto& [addr, host] : addrToConn) (void)host.conn->Close();
  return {};
}

}  // namespace spedra::replication
