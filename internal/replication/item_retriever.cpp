/*
 * Lists what peers have created since a stored marker and copies it into the local store with one
 * producer and several consumers. run starts a Scheduler thread and the Work threads; the
 * scheduler walks hosts, namespaces and key pages and sends units into a bounded channel, from
 * which the workers call retrieve. A marker moves on when its keys are queued, not when they are
 * copied, so a stop must also collect the units left uncopied and move the markers back. Init has
 * to run first, because it makes the connections and the channel that the other steps dereference.
 */
#include "internal/replication/item_retriever.h"

#include <atomic>
#include <cctype>
#include <thread>

#include "internal/config/config.h"
#include "internal/replication/endpoint.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/jitter.h"
#include "pkg/pb/wire.h"

namespace spedra::replication {

namespace {

constexpr int64_t kDefaultConcurrency = 100;
constexpr mtime::Duration kDefaultRequestTimeout = mtime::Second * 60;
constexpr int64_t kDefaultPageSize = 1000;
// The longest wait before the first pass of the continuous form.
constexpr mtime::Duration kFirstPassDelay = mtime::Second * 60;
// How often RunOnce looks whether its pass has ended while it waits for a
// signal.
constexpr auto kRunOncePoll = std::chrono::milliseconds(20);
constexpr size_t kCopyBufferSize = 64 * 1024;

// Nanoseconds since the epoch, wrapped to 64 bits (the zero time reads
// -6795364578871345152, a time in 1754, before every real creation).
int64_t WrappedUnixNano(const mtime::Time& t) {
  // The product is taken in unsigned arithmetic because the zero time's seconds times 1000000000
  // do not fit in int64_t, and signed overflow is undefined. Two times whose true values differ by
  // a multiple of 2^64 ns give the same result.
  const uint64_t v = static_cast<uint64_t>(t.Unix()) * 1000000000ull + static_cast<uint64_t>(t.Nanosecond());
  return static_cast<int64_t>(v);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads an item's bytes from the peer into the local write.
struct CopyOutcome {
  int64_t copied = 0;
  std::optional<merrors::Error> err;
};
// Alternates reads and writes until the reader reports its end, which arrives as an error and is
// not passed on. copied counts what the file accepted, also when err is set, so the caller can
// report partial progress.
CopyOutcome Copy(mio::Reader& from, mcache::File& to) {
  CopyOutcome out;
  std::string buf(kCopyBufferSize, '\0');
  for (;;) {
    auto n = from.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!mio::IsEOF(n.error())) out.err = n.error();
      return out;
    }
    size_t done = 0;
    // A write may take less than it was offered. With 65536 bytes read and 40000 accepted, the
    // next round offers the remaining 25536 from offset 40000.
    while (done < *n) {
      auto w = to.Write(std::span<const char>(buf.data() + done, *n - done));
      if (!w) {
        out.err = w.error();
        return out;
      }
      // A write that takes nothing and gives no error would keep this loop running without end, so
      // it counts as a failure.
      if (*w == 0) {
        out.err = merrors::Error("short write");
        return out;
      }
      done += *w;
      out.copied += static_cast<int64_t>(*w);
    }
  }
}

}  // namespace

// Stored markers are found by this exact text. Changing its form makes the next start miss the old
// records and list those namespaces from the beginning.
std::string MarkerMetaKey(std::string_view host, std::string_view ns) {
  return "item_retriever:" + mtext::Quote(host) + ":" + mtext::Quote(ns);
}

nlohmann::json MarkerRecord(const pb::KeyTimestamp& marker) {
  nlohmann::json j = nlohmann::json::object();
  j["Key"] = marker.Key;
  j["Timestamp"] = WrappedUnixNano(marker.Timestamp);
  return j;
}

// An absent or null field takes its default, while one of the wrong type fails the whole record.
// An empty object therefore gives the same marker as a record saved from the zero marker.
merrors::Result<pb::KeyTimestamp> ParseMarkerRecord(const nlohmann::json& record) {
  if (!record.is_object()) return merrors::Failf("marker record is not a JSON object");
  pb::KeyTimestamp out;
  int64_t ns = 0;
  bool haveTime = false;
  // As a decoder into a record type reads it: names in any case (the
  // exact one first), other names ignored.
  auto find = [&](std::string_view exact) {
    auto it = record.find(std::string(exact));
    if (it != record.end()) return it;
    const std::string lower = Lower(exact);
    // Reached only if the exact spelling is absent. The first match in the object's own order
    // wins, so of "KEY" and "key" the sorted default object gives "KEY".
    for (it = record.begin(); it != record.end(); ++it) {
      if (Lower(it.key()) == lower) return it;
    }
    return record.end();
  };
  if (auto it = find("Key"); it != record.end() && !it->is_null()) {
    if (!it->is_string()) return merrors::Failf("marker record Key is not a string");
    out.Key = it->get<std::string>();
  }
  if (auto it = find("Timestamp"); it != record.end() && !it->is_null()) {
    if (!it->is_number_integer()) return merrors::Failf("marker record Timestamp is not an integer");
    // Integers parsed without a minus sign are held as unsigned, so both kinds must be accepted.
    // The cast carries the 64-bit pattern over.
    ns = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    haveTime = true;
  }
  // Without a timestamp the result is the wrapped zero time, the value a saved zero marker reads
  // back as, and not mtime::Time() itself.
  out.Timestamp = haveTime ? mtime::Unix(0, ns) : mtime::Unix(0, WrappedUnixNano(mtime::Time()));
  return out;
}

ItemRetriever::ItemRetriever(ItemRetrieverConfig cfg)
    : instrm(std::move(cfg.Instrm)),
      cache(std::move(cfg.Cache)),
      endpoints(std::move(cfg.Endpoints)),
      requestTimeout(cfg.RequestTimeout),
      listNamespacesCount(cfg.ListNamespacesCount),
      keysSinceCount(cfg.KeysSinceCount),
      callback(std::move(cfg.Callback)),
      pullDelay(cfg.PullDelay) {
  logger = (instrm ? instrm->Logger() : mlog::Logger::Nop()).With({mlog::String("component", "item retriever")});
  // The configuration is loaded once, here. Later changes to the running configuration do not
  // alter the interval or the number of workers of this object.
  std::shared_ptr<const config::Config> agent = cfg.AgentCfg ? cfg.AgentCfg->Load() : config::NewConfig();
  interval = agent->ProtobufRetrieveItemsInterval;
  concurrency = agent->ProtobufRetrieveItemsConcurrency;
  metricListNamespaces = instrm->Counter("protobuf", "retriever_list_namespaces");
  metricKeysSince = instrm->Counter("protobuf", "retriever_keys_since");
  metricGets = instrm->Counter("protobuf", "retriever_items");
  metricBytes = instrm->Counter("protobuf", "retriever_bytes");
  metricSupercededs = instrm->Counter("protobuf", "retriever_supercededs");
  metricErrors = instrm->Counter("protobuf", "retriever_errors");
}

ItemRetriever::~ItemRetriever() {
  // Stop and Cleanup close these connections too and leave them in the map, so Close can run more
  // than once on the same one.
  for (auto& [addr, conn] : addrToConn) (void)conn->Close();
}

std::shared_ptr<ItemRetriever> NewItemRetriever(ItemRetrieverConfig cfg) {
  return std::make_shared<ItemRetriever>(std::move(cfg));
}

// A bad endpoint is logged and skipped, and the status is still a success. If none parses, hosts
// stays empty and a pass ends without a request.
merrors::Status ItemRetriever::Init() {
  for (const std::string& text : endpoints) {
    auto ep = parseProtobufEndpoint(text);
    if (!ep) {
      logger.Error("skipping endpoint", {mlog::String("endpoint", text), mlog::Err(ep.error())});
      continue;
    }
    // Endpoints that name the same host share one connection, made with the TLS settings of the
    // first of them. Later ones only add their namespace to the host's list.
    if (addrToConn.find(ep->host) == addrToConn.end()) {
      pb::ConnConfig cc;
      cc.TLS = ep->tls;
      addrToConn.emplace(ep->host, pb::NewStandardConn(ep->host, std::move(cc)));
      hosts.push_back(ep->host);
    }
    addrToNamespaces[ep->host].push_back(ep->nspace);
  }
  // These defaults must be settled before the channel is made, since its capacity derives from
  // concurrency: 0 becomes 100 workers and a queue of 200, a negative value one worker and a queue
  // of 2.
  if (concurrency == 0) concurrency = kDefaultConcurrency;
  if (concurrency < 0) concurrency = 1;
  if (requestTimeout.Nanoseconds() < 1) requestTimeout = kDefaultRequestTimeout;
  if (listNamespacesCount < 1) listNamespacesCount = kDefaultPageSize;
  if (keysSinceCount < 1) keysSinceCount = kDefaultPageSize;
  addrNamespaceKeyTimestampChan =
      std::make_shared<mchan::Chan<AddrNamespaceKeyTimestamp>>(static_cast<size_t>(2 * concurrency));
  return {};
}

merrors::Status ItemRetriever::Run(herdly::SignalReceiver signals) {
  run(signals, true);
  return {};
}

merrors::Status ItemRetriever::RunOnce(const herdly::SignalReceiver& signals) {
  run(signals, false);
  return {};
}

merrors::Status ItemRetriever::Cleanup() {
  for (auto& [addr, conn] : addrToConn) (void)conn->Close();
  return {};
}

void ItemRetriever::Stop() {
  // Raised before the channel and the connections close, so that a worker whose request breaks off
  // because of the close already sees the stop and notes its unit as uncopied.
  stop_.Set();
  // Makes a Send of the scheduler return false, also one that waits on a full queue, and lets the
  // workers end once they have drained what is left.
  addrNamespaceKeyTimestampChan->Close();
  // Requests and copies waiting on a peer end now instead of at their
  // time-out; what they were writing is discarded by the store.
  for (auto& [addr, conn] : addrToConn) (void)conn->Close();
}

// Runs the scheduler and the workers, and waits in the calling thread for a signal. In the
// one-pass form the scheduler closes the channel itself, so the threads can end without Stop.
void ItemRetriever::run(const herdly::SignalReceiver& signals, bool continuously) {
  std::vector<std::thread> threads;
  std::atomic<int64_t> live{0};
  mchan::Event allEnded;
  auto start = [&](std::function<void()> fn) {
    // Counted before the thread exists, so that a thread that finishes at once cannot take the
    // count below zero.
    live.fetch_add(1);
    auto t = msync::StartThread([fn = std::move(fn), &live, &allEnded] {
      fn();
      if (live.fetch_sub(1) == 1) allEnded.Set();
    });
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      logger.Error("error starting item retriever thread", {mlog::Err(t.error())});
      // A thread that did not start gives its count back; otherwise the count would stay above
      // zero and the one-pass wait could not end through allEnded.
      if (live.fetch_sub(1) == 1) allEnded.Set();
    }
  };
  start([this, continuously] { Scheduler(continuously); });
  for (int64_t i = 0; i < concurrency; ++i) start([this] { Work(); });

  if (continuously) {
    for (;;) {
      std::optional<herdly::SignalPtr> sig = signals.Recv();
      if (!sig || !(*sig)->HupSignal()) break;
    }
    Stop();
  } else {
    while (!allEnded.IsSet()) {
      std::optional<herdly::SignalPtr> sig;
      // The wait is short because two things are watched in turn, the signal and allEnded. A
      // time-out or a HUP just leads to the next round.
      const mchan::RecvStatus got = signals.RecvFor(sig, kRunOncePoll);
      if (got == mchan::RecvStatus::kClosed || (got == mchan::RecvStatus::kOk && !(*sig)->HupSignal())) {
        Stop();
        break;
      }
    }
  }
  // The joins come before RewindMarkers because the scheduler still saves the marker of its last
  // walk and the workers still add to uncopied_; rewinding earlier could be overwritten or miss a
  // unit. The threads also refer to live and allEnded on this stack.
  for (auto& t : threads) t.join();
  stop_.Set();
  RewindMarkers();
}

void ItemRetriever::Scheduler(bool continuously) {
  if (!continuously) {
    retrievalPass();
    // Closing tells the workers that no more units follow; they finish what is queued and then
    // leave their loop.
    addrNamespaceKeyTimestampChan->Close();
    return;
  }
  // With an interval of an hour the first pass comes after about a minute and the next about an
  // hour later. With 30 seconds this step is skipped and the loop waits its usual interval first.
  if (interval > kFirstPassDelay) {
    if (stop_.WaitFor(mtime::Jitter(kFirstPassDelay).Chrono())) return;
    retrievalPass();
  }
  for (;;) {
    // A negative interval: passes follow each other.
    if (interval.Nanoseconds() > 0) {
      if (stop_.WaitFor(mtime::Jitter(interval).Chrono())) return;
    } else if (stop_.IsSet()) {
      return;
    }
    retrievalPass();
  }
}

void ItemRetriever::Work() {
  // After the stop the queue is drained without copying, and what is left
  // is noted for the markers.
  while (std::optional<AddrNamespaceKeyTimestamp> unit = addrNamespaceKeyTimestampChan->Recv()) {
    if (stop_.IsSet()) {
      Uncopied(*unit);
      continue;
    }
    // A failure without a stop is only logged and reported, and the marker stays past that key. If
    // the stop has been raised by now, any failure is noted, whatever its cause, so that the item
    // is listed again.
    if (!retrieve(*unit) && stop_.IsSet()) Uncopied(*unit);
  }
}

void ItemRetriever::Uncopied(const AddrNamespaceKeyTimestamp& unit) {
  msync::MutexLock lock(&uncopiedLock_);
  auto [it, added] = uncopied_.try_emplace({unit.addr, unit.nspace}, unit);
  // Workers finish out of order, so the lowest seq must win. If unit 7 is noted first and unit 5
  // later, 5 replaces it, and the marker goes back to before 5, which covers both.
  if (!added && unit.seq < it->second.seq) it->second = unit;
}

// Items behind the first uncopied one may already be local. With A copied, B not and C copied, the
// marker returns to A; the next pass lists B and C, and retrieve skips C as superceded when the
// local copy is not older.
void ItemRetriever::RewindMarkers() {
  std::map<std::pair<std::string, std::string>, AddrNamespaceKeyTimestamp> uncopied;
  {
    msync::MutexLock lock(&uncopiedLock_);
    // Takes the notes out under the lock, so that the store is written to without holding it.
    uncopied.swap(uncopied_);
  }
  for (const auto& [where, unit] : uncopied) {
    const std::string metaKey = MarkerMetaKey(where.first, where.second);
    addrToNamespaceToLastKeyTimestamp[where.first][where.second] = unit.before;
    logger.Info("stopped before every listed item was copied; the marker goes back to the first one not copied",
                {mlog::String("addr", where.first), mlog::String("namespace", where.second),
                 mlog::String("key", unit.keyTimestamp.Key)});
    if (auto st = cache->SetMetaJSON(metaKey, MarkerRecord(unit.before)); !st) {
      metricErrors->Add(1);
      logger.Error("unable to save MetaJSON", {mlog::String("key", metaKey), mlog::Err(st.error())});
    }
  }
}

void ItemRetriever::report(const std::string& addr, const std::string& ns, const std::string& key,
                           const mtime::Time& timestamp, bool superceded, int64_t itemBytes,
                           const std::optional<merrors::Error>& err) const {
  if (callback) callback(addr, ns, key, timestamp, superceded, itemBytes, err);
}

// Made anew for every request, so each page or item gets the full time-out instead of sharing one
// across the pass.
pb::Context ItemRetriever::RequestContext() const {
  return pb::Context::Background().WithTimeout(requestTimeout.Chrono());
}

// Walks the hosts one after another on the scheduler's thread. A failed namespace listing ends
// only that endpoint's walk, and the next endpoint still gets its turn.
void ItemRetriever::retrievalPass() {
  for (const std::string& host : hosts) {
    if (addrToConn.find(host) == addrToConn.end()) {
      merrors::Error err = merrors::Errorf(
          "programmer error [1]; addrToNamespaces had an addr that was not in addrToConn: {}", mtext::Quote(host));
      logger.Error("programmer error [1]", {mlog::String("addr", host), mlog::Err(err)});
      report(host, "", "", mtime::Time(), false, 0, err);
      continue;
    }
    const std::shared_ptr<pb::Conn>& conn = addrToConn.at(host);
    for (const std::string& ns : addrToNamespaces[host]) {
      if (stop_.IsSet()) return;
      if (!ns.empty()) {
        retrievalPassFor(host, ns);
        continue;
      }
      std::string marker;
      for (;;) {
        if (stop_.IsSet()) return;
        metricListNamespaces->Add(1);
        auto page = conn->ListNamespaces(RequestContext(), marker, listNamespacesCount);
        if (!page) {
          metricErrors->Add(1);
          logger.Error("unable to list namespaces", {mlog::String("addr", host), mlog::Err(page.error())});
          report(host, "", "", mtime::Time(), false, 0, page.error());
          break;
        }
        if (page->empty()) break;
        for (const std::string& listed : *page) {
          if (stop_.IsSet()) return;
          retrievalPassFor(host, listed);
        }
        // The last name of a page is where the next listing goes on. With a page size of 1000, a
        // peer with 2500 names takes pages of 1000, 1000 and 500 and then an empty one that ends
        // the loop.
        marker = page->back();
      }
    }
  }
}

// Walks one namespace from its marker and queues what the peer lists. The marker comes from memory
// after the first walk, from the store before that, and otherwise stays at the empty key and zero
// time, which asks for everything.
void ItemRetriever::retrievalPassFor(const std::string& host, const std::string& ns) {
  auto connIt = addrToConn.find(host);
  if (connIt == addrToConn.end()) {
    merrors::Error err = merrors::Errorf(
        "programmer error [2]; addrToNamespaces had an addr that was not in addrToConn: {}", mtext::Quote(host));
    logger.Error("programmer error [2]", {mlog::String("addr", host), mlog::Err(err)});
    report(host, "", "", mtime::Time(), false, 0, err);
    return;
  }
  pb::Conn& conn = *connIt->second;
  const std::string metaKey = MarkerMetaKey(host, ns);
  pb::KeyTimestamp marker{"", mtime::Time()};
  auto& known = addrToNamespaceToLastKeyTimestamp[host];
  if (auto it = known.find(ns); it != known.end()) {
    marker = it->second;
  } else {
    nlohmann::json record;
    merrors::Status st = cache->MetaJSON(metaKey, record);
    if (st) {
      auto parsed = ParseMarkerRecord(record);
      if (parsed) {
        marker = *parsed;
      } else {
        // A record that does not parse shares the path of one that cannot be read: it is logged
        // and counted, and the walk starts from the beginning.
        st = merrors::Fail(parsed.error());
      }
    }
    if (!st && !merrors::Is(st.error(), merrors::ErrNotExist)) {
      metricErrors->Add(1);
      logger.Error("unable to retrieve MetaJSON", {mlog::String("key", metaKey), mlog::Err(st.error())});
    }
  }

  for (;;) {
    if (stop_.IsSet()) break;
    metricKeysSince->Add(1);
    auto page = conn.KeysSince(RequestContext(), ns, marker.Key, marker.Timestamp, keysSinceCount);
    if (!page) {
      metricErrors->Add(1);
      logger.Error("unable to request new keys since",
                   {mlog::String("addr", host), mlog::String("namespace", ns),
                    mlog::String("timestamp", marker.Timestamp.String()), mlog::Err(page.error())});
      report(host, "", "", mtime::Time(), false, 0, page.error());
      // Leaves the loop but not the method, so the progress made by earlier pages is still saved
      // below.
      break;
    }
    if (page->empty()) break;
    bool queued = true;
    // Each unit carries the position just ahead of it: the marker for the first key of a page, the
    // previous key for the others. RewindMarkers returns to this position.
    pb::KeyTimestamp before = marker;
    for (const pb::KeyTimestamp& kt : *page) {
      // Send fails once Stop has closed the channel. The number is used up even then, which does
      // no harm because only the order of seq matters.
      if (!addrNamespaceKeyTimestampChan->Send(AddrNamespaceKeyTimestamp{host, ns, kt, before, ++queued_})) {
        queued = false;
        break;
      }
      before = kt;
    }
    if (!queued) break;
    // Moves on only after the whole page was queued. When a Send fails, the marker stays at the
    // start of the page, so the keys that were not sent are listed again.
    marker = page->back();
  }

  // Some of the keys before this marker may still be queued or in copying, which is why run
  // corrects it after a stop. If saving fails, the marker in memory still serves the next pass,
  // which tries to save again.
  known[ns] = marker;
  if (auto st = cache->SetMetaJSON(metaKey, MarkerRecord(marker)); !st) {
    metricErrors->Add(1);
    logger.Error("unable to save MetaJSON", {mlog::String("key", metaKey), mlog::Err(st.error())});
  }
}

// Returns true for a copied item and for one the local store already has. Work relies on false to
// mean that the item may have to be listed again.
bool ItemRetriever::retrieve(const AddrNamespaceKeyTimestamp& unit) {
  const std::string& host = unit.addr;
  const std::string& ns = unit.nspace;
  const std::string& key = unit.keyTimestamp.Key;
  const mtime::Time& timestamp = unit.keyTimestamp.Timestamp;
  if (pullDelay.Nanoseconds() > 0 && stop_.WaitFor(pullDelay.Chrono())) return false;

  auto connIt = addrToConn.find(host);
  if (connIt == addrToConn.end()) {
    merrors::Error err = merrors::Errorf(
        "programmer error [3]; addrToNamespaces had an addr that was not in addrToConn: {}", mtext::Quote(host));
    logger.Error("programmer error [3]", {mlog::String("addr", host), mlog::Err(err)});
    report(host, "", "", mtime::Time(), false, 0, err);
    return false;
  }
  pb::Conn& conn = *connIt->second;

  if (auto local = cache->OpenWithoutUpdatingAccessTime(ns, key); local) {
    // An equal creation time counts as not older. For an item listed at 10:00:00, a local copy
    // from 10:00:00 is kept and one from 09:59:59 is fetched again.
    const bool notOlder = !(*local)->Creation().Before(timestamp);
    (void)(*local)->Close();  // a reader: nothing to report
    if (notOlder) {
      metricSupercededs->Add(1);
      report(host, ns, key, timestamp, true, 0, std::nullopt);
      return true;
    }
  } else if (!merrors::Is(local.error(), merrors::ErrNotExist)) {
    // The lookup only serves to spare a transfer, so an error here is recorded and the item is
    // fetched all the same.
    metricErrors->Add(1);
    logger.Error("unexpected error while querying local cache database",
                 {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(local.error())});
  }

  metricGets->Add(1);
  auto got = conn.Get(RequestContext(), ns, key);
  if (!got) {
    metricErrors->Add(1);
    logger.Error("error retrieving content for mirroring", {mlog::String("addr", host), mlog::String("namespace", ns),
                                                            mlog::String("key", key), mlog::Err(got.error())});
    report(host, ns, key, timestamp, false, 0, got.error());
    return false;
  }
  std::unique_ptr<mio::ReadCloser> content = std::move(got->content);
  const uint64_t size = got->size;
  // Kept as the peer recorded it.
  const uint64_t blobHash = got->blob_hash;
  auto fields = [&](std::vector<mlog::Field> more) {
    std::vector<mlog::Field> f = {mlog::String("addr", host), mlog::String("namespace", ns), mlog::String("key", key),
                                  mlog::Uint("size", size)};
    for (auto& m : more) f.push_back(std::move(m));
    return f;
  };

  // The store checks the size, and the digest against the peer's blob
  // hash, when the write closes; a mismatch discards the write. A hash of
  // 1 may be the digest of the content or the placeholder of a split put
  // that never sent its own, so it is kept without being compared.
  std::shared_ptr<mcache::Hasher> hasher;
  mcache::HasherHashFunc hasherHash;
  // A hash of 0 is not compared either. In both cases hasher and hasherHash stay empty, while
  // blobHash itself is still handed to Create.
  if (blobHash != 0 && blobHash != pb::kSplitBlobHashPlaceholder) {
    hasher = mcache::NewModifiedXXH64Hasher();
    hasherHash = [blobHash] { return mcache::BlobHashText(blobHash); };
  }
  // Create takes a signed size, so a value above INT64_MAX would turn negative in the cast. It
  // becomes a failed result instead and shares the error path below.
  auto created = size > static_cast<uint64_t>(INT64_MAX)
                     ? merrors::Result<std::shared_ptr<mcache::File>>(merrors::Failf("size {} too large", size))
                     : cache->Create(ns, key, timestamp, mtime::Time(), 0, 0, static_cast<int64_t>(size), hasher,
                                     hasherHash, blobHash);
  if (!created) {
    metricErrors->Add(1);
    (void)content->Close();  // always succeeds
    logger.Error("error creating new local item for mirroring", fields({mlog::Err(created.error())}));
    report(host, ns, key, timestamp, false, 0, created.error());
    return false;
  }
  const std::shared_ptr<mcache::File> file = *created;
  CopyOutcome copy = Copy(*content, *file);
  // Counted before the outcome is looked at, so the metric includes the bytes of copies that
  // failed.
  metricBytes->Add(static_cast<double>(copy.copied));
  if (copy.err) {
    metricErrors->Add(1);
    (void)content->Close();
    // An incomplete write is discarded by its close: its error only says so.
    (void)file->Close();
    logger.Error("error copying content for mirroring", fields({mlog::Err(*copy.err)}));
    report(host, ns, key, timestamp, false, copy.copied, copy.err);
    return false;
  }
  (void)content->Close();
  // The outcome is known only after this close, because the store checks the content there.
  // Success must not be reported before it.
  if (auto st = file->Close(); !st) {
    metricErrors->Add(1);
    logger.Error("error with final close while copying content for mirroring", fields({mlog::Err(st.error())}));
    report(host, ns, key, timestamp, false, copy.copied, st.error());
    return false;
  }
  // The cast cannot overflow, since larger sizes were turned away before Create.
  if (copy.copied != static_cast<int64_t>(size)) {
    metricErrors->Add(1);
    logger.Error("error with final size while copying content for mirroring",
                 {mlog::String("addr", host), mlog::String("namespace", ns), mlog::String("key", key),
                  mlog::Uint("size", size), mlog::Int("written_size", copy.copied)});
    report(
        host, ns, key, timestamp, false, copy.copied,
        merrors::Errorf("error with final size while copying namespace {} key {} for mirroring with host {}: {} != {}",
                        mtext::Quote(ns), mtext::Quote(key), mtext::Quote(host), copy.copied, size));
    return false;
  }
  report(host, ns, key, timestamp, false, copy.copied, std::nullopt);
  return true;
}

}  // namespace spedra::replication
