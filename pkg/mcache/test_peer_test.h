// CacheTestPeer: how the store's tests (and the store benchmark) reach the
// internals of a Cache and of its pieces: the tracking transactions, the
// worker, the item paths, the replaceable operations and the pending map.
// Everything else uses the store's public methods only.
//
// Like the store's replaceable operations, the settings and seams reached
// here are changed only before the store is shared with other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"

namespace spedra::mcache {

class CacheTestPeer {
 public:
  // --- Pieces ---
  static Tracking& TrackingOf(Cache& c) { return *c.tracking_; }
  static EvictionWorker& WorkerOf(Cache& c) { return *c.worker_; }
  static const ItemPaths& PathsOf(Cache& c) { return c.paths_; }
  static cairn::DB& Db(Cache& c) { return c.tracking_->db(); }
  // The tracking record of an item, none when it is not committed (the
  // front ends' tests look at what a put recorded).
  static merrors::Result<std::optional<DBEntry>> CairnEntry(Cache& c, std::string_view ns, std::string_view key) {
    return c.tracking_->cairnEntry(ns, key);
  }

  // --- Replaceable operations and seams ---
  static FileOps& OpsOf(Cache& c) { return c.ops_; }
  static bool& QuickOpen(Cache& c) { return c.quickOpen_; }
  static std::function<merrors::Status(mio::OsFile&, int64_t)>& Preallocate(Cache& c) { return c.preallocate; }
  static SyncCommittedFunc& SyncCommitted(Cache& c) { return c.tracking_->syncCommitted_; }
  static std::function<void()>& StreamBatchSent(Cache& c) { return c.streamBatchSent_; }
  static std::function<void(uint64_t, bool)>& Evict(Cache& c) { return c.worker_->evict; }
  static StoreSpaceFunc& StoreSpaceOf(Cache& c) { return c.worker_->storeSpace_; }
  static int64_t UnusedReservation(Cache& c) { return c.unusedReservation_.load(); }

  // --- Settings ---
  static EvictionWorker::Thresholds& ThresholdsOf(Cache& c) { return c.worker_->thresholds_; }
  static mtime::Duration& MonitorInterval(Cache& c) { return c.worker_->monitorInterval; }
  static const std::string& DiscardNamespace(Cache& c) { return c.discardNamespace; }
  static int64_t NewFileRetryAttempts(Cache& c) { return c.newFileRetryAttempts; }
  static mtime::Duration& NewFileRetryDelay(Cache& c) { return c.newFileRetryDelay; }
  static int64_t NewFileEvictMultiplier(Cache& c) { return c.newFileEvictMultiplier; }
  static int64_t NewFileEvictCap(Cache& c) { return c.newFileEvictCap; }
  static const mlog::Logger& Logger(Cache& c) { return c.logger; }

  // --- Metrics ---
  static Metrics& MetricsOf(Cache& c) { return c.cacheMetrics; }
  static i15n::Gauge& BytesStored(Cache& c) { return *c.tracking_->metricBytesStored_; }
  static i15n::Gauge& FilesStored(Cache& c) { return *c.tracking_->metricFilesStored_; }
  static i15n::Counter& BytesEvicted(Cache& c) { return *c.worker_->metricBytesEvicted; }
  static i15n::Counter& FilesEvicted(Cache& c) { return *c.worker_->metricFilesEvicted; }
  static i15n::Counter& BytesEvictedUnscheduled(Cache& c) { return *c.worker_->metricBytesEvictedUnscheduled; }
  static i15n::Counter& FilesEvictedUnscheduled(Cache& c) { return *c.worker_->metricFilesEvictedUnscheduled; }

  // --- Queues ---
  static mchan::Chan<uint64_t>& EvictChan(Cache& c) { return c.worker_->evictChan; }
  static mchan::Chan<bool>& CommitPendingCh(Cache& c) { return c.worker_->commitPendingCh; }
  // A commit signal, as writers send it.
  static void SignalCommit(Cache& c) { c.worker_->SignalCommitPending(); }

  // --- The pending map and the batch commit ---
  // False when the batch failed and its entries were queued again.
  static bool CommitPending(Cache& c) { return c.commitPending(); }
  static int64_t PendingCount(Cache& c) {
    msync::MutexLock lock(&c.pendingLock);
    return c.pendingCount;
  }
  // Moves the access times of reads answered without the lock into the
  // pending map, as the next batch does.
  static void DrainQuickAccesses(Cache& c) {
    msync::MutexLock lock(&c.pendingLock);
    c.DrainQuickAccessesHavePendingLockAlready();
  }
  // Answered writes and deletes not yet committed: queued, or taken by the
  // running batch.
  static BatchStats BatchStatsOf(Cache& c) {
    msync::MutexLock lock(&c.pendingLock);
    return c.batchStats_;
  }
  static void ResetBatchStats(Cache& c) {
    msync::MutexLock lock(&c.pendingLock);
    c.batchStats_ = BatchStats();
  }
  static int64_t Uncommitted(Cache& c) {
    msync::MutexLock lock(&c.pendingLock);
    return c.pendingOrder_.Counted() + c.batchCounted_;
  }
  // Queues an action as the item operations do.
  static void Queue(Cache& c, std::string_view ns, std::string_view key, const PendingEntry& entry) {
    msync::MutexLock lock(&c.pendingLock);
    c.QueueHavePendingLockAlready(ns, key, entry);
  }
  static bool InProgressWritersEmpty(Cache& c) {
    msync::MutexLock lock(&c.pendingLock);
    return c.inProgressWriters.empty();
  }
  // A closed handle of an item that has no temporary file.
  static std::shared_ptr<CacheFile> ClosedHandle(Cache& c, std::string ns, std::string key) {
    auto f = std::make_shared<CacheFile>();
    f->cache = &c;
    f->ns = std::move(ns);
    f->key = std::move(key);
    f->closed_ = true;
    return f;
  }
  // A follower of `writer`, as Open makes one.
  static merrors::Result<std::shared_ptr<CacheFile>> OpenAgain(CacheFile& writer) {
    msync::MutexLock lock(&writer.cache->pendingLock);
    return writer.openAgainHavePendingLockAlready();
  }
};

using Peer = CacheTestPeer;

}  // namespace spedra::mcache
