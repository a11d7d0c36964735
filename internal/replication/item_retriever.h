// ItemRetriever: copies into the local store the items that peer agents
// (ProtobufRetrieveItems) created since its last pass. The worker "item
// retriever" of the agent, and, through RunOnce, the pull request:
//
//   auto r = replication::NewItemRetriever({.Instrm = instrm, .Cache = cache,
//                                           .Endpoints = SplitEndpoints(cfg->ProtobufRetrieveItems),
//                                           .AgentCfg = running});
//   director.AddWorker("item retriever", r);   // Init, Run, Cleanup
//
// A pass walks, per host, the namespaces of its endpoints (an endpoint
// without a namespace: every namespace the peer lists, page by page), and
// per namespace the peer's keys created after the marker, page by page
// until an empty page; every key goes to the bounded work queue, and the
// workers copy the items that are newer than the local copy. The marker of
// each host and namespace is kept in the store's meta records under
// MarkerMetaKey(host, namespace), so that a restart or a pull goes on
// where the last pass stopped. An item is written only through the store's
// Create with the peer's size and blob hash, both checked when the write
// closes: bytes that do not match leave nothing behind.
//
// Thread safety: Init, then Run or RunOnce (once), then Cleanup, by one
// owner. The scheduler thread alone touches the markers; the workers share
// the connections (Conn is thread-safe). The callback is called from the
// scheduler and the workers at once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "herdly/worker.h"
#include "internal/config/running.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/store.h"
#include "pkg/mchan/chan.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/key_timestamp.h"

namespace spedra::replication {

// Called once per item handled and once per failed listing (then with an
// empty namespace and key and the zero time).
using RetrieverCallback = std::function<void(const std::string& addr, const std::string& ns, const std::string& key,
                                             const mtime::Time& timestamp, bool superceded, int64_t itemBytes,
                                             const std::optional<merrors::Error>& err)>;

struct ItemRetrieverConfig {
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<mcache::Store> Cache;
  std::vector<std::string> Endpoints;
  mtime::Duration RequestTimeout;     // below 1 ns: 60 s
  int64_t ListNamespacesCount = 0;    // below 1: 1000
  int64_t KeysSinceCount = 0;         // below 1: 1000
  config::RunningConfigPtr AgentCfg;  // unset: the built-in defaults
  RetrieverCallback Callback;         // optional
  mtime::Duration PullDelay;          // pause before each item
};

// The meta key of the marker of (host, namespace): item_retriever:"h":"n".
std::string MarkerMetaKey(std::string_view host, std::string_view ns);
// The marker record {"Key":..., "Timestamp": nanoseconds since the epoch,
// wrapped to 64 bits as the zero time needs}.
nlohmann::json MarkerRecord(const pb::KeyTimestamp& marker);
// Reads a record back (keys matched without regard to case).
merrors::Result<pb::KeyTimestamp> ParseMarkerRecord(const nlohmann::json& record);

class ItemRetriever : public herdly::Worker {
 public:
  explicit ItemRetriever(ItemRetrieverConfig cfg);
  ~ItemRetriever() override;

  merrors::Status Init() override;
  // Passes every jittered interval until the first signal (HUP aside).
  merrors::Status Run(herdly::SignalReceiver signals) override;
  // One pass; ends early when a signal arrives or `signals` closes.
  merrors::Status RunOnce(const herdly::SignalReceiver& signals);
  merrors::Status Cleanup() override;

 private:
  struct AddrNamespaceKeyTimestamp {
    std::string addr;
    std::string nspace;
    pb::KeyTimestamp keyTimestamp;
    // Where the walk stood before this key, and the key's place in the
    // order of queueing: a stop that leaves the item uncopied moves the
    // marker back there.
    pb::KeyTimestamp before;
    uint64_t seq = 0;
  };
  void run(const herdly::SignalReceiver& signals, bool continuously);
  void Scheduler(bool continuously);
  void Work();
  void retrievalPass();
  void retrievalPassFor(const std::string& host, const std::string& ns);
  // False when the item was not copied (a failure, or the stop).
  bool retrieve(const AddrNamespaceKeyTimestamp& unit);
  // Notes an item that the stop left uncopied.
  void Uncopied(const AddrNamespaceKeyTimestamp& unit) SPEDRA_EXCLUDES(uncopiedLock_);
  // After a stop: the markers of walks with uncopied items go back to the
  // first of them, so that the next pass asks for them again.
  void RewindMarkers() SPEDRA_EXCLUDES(uncopiedLock_);
  void report(const std::string& addr, const std::string& ns, const std::string& key, const mtime::Time& timestamp,
              bool superceded, int64_t itemBytes, const std::optional<merrors::Error>& err) const;
  pb::Context RequestContext() const;
  void Stop();

  // Constant after Init.
  std::shared_ptr<i15n::I15N> instrm;
  mlog::Logger logger;
  std::shared_ptr<mcache::Store> cache;
  std::vector<std::string> endpoints;
  mtime::Duration interval;
  int64_t concurrency = 0;
  std::unordered_map<std::string, std::shared_ptr<pb::Conn>> addrToConn;
  std::vector<std::string> hosts;  // of addrToNamespaces, in endpoint order
  std::unordered_map<std::string, std::vector<std::string>> addrToNamespaces;
  mtime::Duration requestTimeout;
  int64_t listNamespacesCount = 0;
  int64_t keysSinceCount = 0;
  RetrieverCallback callback;
  mtime::Duration pullDelay;
  std::shared_ptr<mchan::Chan<AddrNamespaceKeyTimestamp>> addrNamespaceKeyTimestampChan;
  std::shared_ptr<i15n::Counter> metricListNamespaces, metricKeysSince, metricGets, metricBytes, metricSupercededs,
      metricErrors;

  // The scheduler's alone.
  std::unordered_map<std::string, std::unordered_map<std::string, pb::KeyTimestamp>> addrToNamespaceToLastKeyTimestamp;

  // The internal stop: raised once, ends every wait of the scheduler and
  // the workers.
  mchan::Event stop_;
  uint64_t queued_ = 0;  // the scheduler's count of queued items

  // Per host and namespace, the first item (in queueing order) that the
  // stop left uncopied.
  msync::Mutex uncopiedLock_;
  std::map<std::pair<std::string, std::string>, AddrNamespaceKeyTimestamp> uncopied_ SPEDRA_GUARDED_BY(uncopiedLock_);
};

std::shared_ptr<ItemRetriever> NewItemRetriever(ItemRetrieverConfig cfg);

}  // namespace spedra::replication
