// Cache: the cache store, the one implementation of Store (store.h, the
// interface the rest of the agent holds). Items live as files on local
// disk, addressed by namespace and key, in three layers under the cache
// directory:
//   cachedbpending/  writes in progress and finished writes awaiting their
//                    batch commit (emptied at every start)
//   cachedb/         committed items, and the tracking database cairn.db
//   cache/           the beta layer of an older layout (read, deleted and
//                    evicted, never written)
// Every committed item has a tracking record (records.h) in cachedb/cairn.db.
// Finished writes, access times and deletes gather in the pending map and
// reach the database in one write transaction per batch (commitPending),
// or at once in immediate mode (MaxPending below 1).
//
//   auto store = mcache::Cache::New(cfg);             // Result<shared_ptr<Cache>>
//   auto w = (*store)->Create(ns, key, {}, {}, 0, 0, size, nullptr, nullptr, blob_hash);
//   (*w)->Write(bytes); (*w)->Close();                // pending, then committed
//   auto r = (*store)->Open(ns, key);                 // ErrNotExist for a miss
//
// The store also runs as the agent's worker "cache" (Init/Run/Cleanup): its
// loop commits batches on request, checks the disk against the eviction
// thresholds and runs eviction passes (worker.h).
//
// Pieces, each with its own header and thread rules: item paths and
// digests (item_paths.h), the replaceable file operations (file_ops.h), the
// tracking transactions (tracking.h) with their intent log (intent.h), the
// worker and its eviction passes (worker.h), the item handles (file.h) and
// the key listings (streams.h).
//
// Thread-safety: one Cache is shared by every thread of the agent; all its
// public methods may be called concurrently. pendingLock guards the pending
// map and the state of the items being written, moved or deleted (below).
// It is held only for short steps, never across a wait (waits on keysCv_
// let it go), the transaction of a batch or a namespace drop, a drop's
// directory removal, a delete's record lookup or a finished write's move
// into the pending layer: what must not change meanwhile is marked under the lock
// (a busy key, a temporary file being made, a namespace being dropped, the
// keys of a running batch), and only work on that same key or namespace
// waits for it.
//
// Lock order: pendingLock first. While it is held, the immediate mode's
// actions run tracking transactions (the engine's locks come after it),
// and the intent log's and the worker doorbell's mutexes may be taken;
// those two are leaves, nothing is taken while either is held, and so are
// the shards' locks of the kept blob hashes (key_versions.h). Nothing
// inside a tracking transaction takes pendingLock, and a thread never holds
// a read transaction while it runs a write transaction. The replaceable
// operations are set after New and before the store is shared (tests reach
// them through CacheTestPeer); afterwards they are only read.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "herdly/worker.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/file_ops.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/item_paths.h"
#include "pkg/mcache/kept_dirs.h"
#include "pkg/mcache/key_versions.h"
#include "pkg/mcache/limits.h"
#include "pkg/mcache/pending_order.h"
#include "pkg/mcache/records.h"
#include "pkg/mcache/settings.h"
#include "pkg/mcache/store.h"
#include "pkg/mcache/streams.h"
#include "pkg/mcache/tracking.h"
#include "pkg/mcache/worker.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/file.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/key_timestamp.h"

namespace spedra::mcache {

// Defined with the item handles (file.h).
class CacheFile;
class CacheTestPeer;

// statvfs: total and available blocks; used = total - free blocks.
merrors::Result<DiskUsage> PlatformDiskUsage(const std::string& path);

// A writer's file is given its space in steps of this size as its data
// arrives (and all at once when the item is smaller), where the disk has
// room for it. Only the bytes that have arrived are a reason to evict: a
// size that is declared but never written reserves at most one step, and
// evicts nothing.
inline constexpr int64_t kReservationStep = int64_t{16} << 20;

// The arguments of building an item handle.
struct NewFileArgs {
  bool forWriting = false;
  std::unique_ptr<mio::ReaddirWriteCloser> underlyingFile;
  std::string tempPath;
  std::string ns;
  std::string key;
  mtime::Time creation;
  mtime::Time expiration;
  uint8_t retention = 0;
  uint8_t rank = 0;
  int64_t size = -1;
  // Bytes already reserved for the file (not reserved again).
  int64_t reserved = 0;
  std::shared_ptr<Hasher> hasher;
  HasherHashFunc hasherHash;
  uint64_t blobHash = 0;
};

// Batches committed since the store opened: how many, the largest, the
// longest, and the breakdown of the last ones.
struct BatchStats {
  struct Batch {
    int64_t entries = 0;
    std::chrono::nanoseconds took{0};
    BatchTimes times;
  };
  // Enough for a long import's batches; older ones are dropped.
  static constexpr size_t kKeptBatches = 4096;

  int64_t batches = 0;
  int64_t entries = 0;
  int64_t maxEntries = 0;
  std::chrono::nanoseconds longest{0};
  std::chrono::nanoseconds total{0};
  std::deque<Batch> recent;
};

class Cache final : public Store, public herdly::Worker, public std::enable_shared_from_this<Cache> {
 public:
  // Builds the store: metrics, queues, settings with defaults, logger,
  // pending-layer reset, tracking database, repair of an interrupted batch,
  // preallocation test, settings checks (logged only). On error no store
  // exists.
  static merrors::Result<std::shared_ptr<Cache>> New(Config cfg);

  ~Cache() override;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // --- Items (lifecycle.cpp) ----------------------------------------------

  // Starts writing an item. size -1: not given. expiration not after the
  // epoch: never expires. Fails with ErrExist when the item (or a newer or
  // higher-ranked one) is stored or being written.
  merrors::Result<std::shared_ptr<File>> Create(std::string_view ns, std::string_view key, const mtime::Time& creation,
                                                const mtime::Time& expiration, uint8_t retention, uint8_t rank,
                                                int64_t size, std::shared_ptr<Hasher> hasher, HasherHashFunc hasherHash,
                                                uint64_t blobHash) override SPEDRA_EXCLUDES(pendingLock);
  // ErrNotExist for a miss.
  merrors::Result<std::shared_ptr<File>> Open(std::string_view ns, std::string_view key) override
      SPEDRA_EXCLUDES(pendingLock);
  merrors::Result<std::shared_ptr<File>> OpenWithoutUpdatingAccessTime(std::string_view ns,
                                                                       std::string_view key) override
      SPEDRA_EXCLUDES(pendingLock);
  // Succeeds once the delete is queued (or applied), also for a missing
  // item; ErrExist when a queued write of a higher rank holds the key.
  merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank) override SPEDRA_EXCLUDES(pendingLock);
  merrors::Status DeleteNamespace(std::string_view ns) override SPEDRA_EXCLUDES(pendingLock);

  // --- Listings (streams.cpp) ---------------------------------------------

  // Cache keys (namespace, NUL, key) from the least to the most evictable.
  KeyStream<std::string> CairnCacheKeysByLeastEvictable() override;
  // Namespaces strictly after marker; count <= 0 still gives the first.
  KeyStream<std::string> Namespaces(std::string_view marker, int64_t count) override;
  // Keys of ns created strictly after (since, marker), oldest first; at
  // most count of them (none for count <= 0).
  KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& since,
                                        int64_t count) override;

  // --- Meta values --------------------------------------------------------

  // ErrNotExist when absent or empty.
  merrors::Result<std::string> Meta(std::string_view key) { return tracking_->Meta(key); }
  merrors::Status SetMeta(std::string_view key, std::string_view value) { return tracking_->SetMeta(key, value); }
  merrors::Status MetaJSON(std::string_view key, nlohmann::json& destination) override {
    return tracking_->MetaJSON(key, destination);
  }
  merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& value) override {
    return tracking_->SetMetaJSON(key, value);
  }

  // The receive side of the committed-keys queue: cache keys of items just
  // committed (offered without waiting; dropped when the queue is full).
  std::shared_ptr<mchan::Chan<std::string>> CommittedChan() const override { return committedChan; }

  // The disk usage of the file system that holds the cache directory.
  merrors::Result<DiskUsage> DirDiskUsage() const { return diskUsage(dir); }
  // DirDiskUsage's total; none when it cannot be read or says 0.
  std::optional<uint64_t> DiskTotal() override {
    auto usage = DirDiskUsage();
    if (!usage || usage->Total == 0) return std::nullopt;
    return usage->Total;
  }

  // --- Worker (worker.h; Cleanup in cache.cpp) ----------------------------

  // Commits what is pending and closes the tracking database; a second
  // call does nothing.
  merrors::Status Cleanup() override SPEDRA_EXCLUDES(pendingLock);
  merrors::Status Init() override { return {}; }
  merrors::Status Run(herdly::SignalReceiver signals) override { return worker_->Run(signals); }

  // --- Constant after New, read by the front ends --------------------------

  // The cache directory ("." when the settings left it empty).
  std::string dir;
  // From the settings, else PlatformDiskUsage; replaceable before the
  // store is shared.
  DiskUsageFunc diskUsage;

 private:
  friend class CacheTestPeer;
  friend class CacheFile;
  friend merrors::Result<std::shared_ptr<CacheFile>> newFileHavePendingLockAlready(Cache& cache, NewFileArgs args);

  // What a namespace drop is doing: removing the namespace's directories
  // (its keys' files must not change meanwhile), then its records (no
  // batch may commit the namespace meanwhile).
  enum class DropPhase { kDirectories, kRecords };

  // Members from the settings, defaults applied (New does the rest).
  explicit Cache(const Config& cfg);

  merrors::Result<std::shared_ptr<File>> open(std::string_view ns, std::string_view key, bool updateAccessTime)
      SPEDRA_EXCLUDES(pendingLock);
  // The common case of open: an item found in the committed layer with
  // nothing pending in front of it, answered with one visit under the lock
  // and the same handle the full path gives. None when the full path must
  // decide (a write, a delete or a batch in play, no committed file, an
  // error), having changed nothing.
  // A read of an item that a running batch is moving, from the file at
  // either of its two paths, when that file keeps its blob hash.
  std::optional<std::shared_ptr<File>> OpenInFlight(std::string_view ns, std::string_view key,
                                                    const ItemPaths::Layers& layers, bool updateAccessTime);
  std::optional<std::shared_ptr<File>> OpenCommittedQuickly(std::string_view ns, std::string_view key,
                                                            const std::string& ck, bool updateAccessTime)
      SPEDRA_EXCLUDES(pendingLock);

  // Applies the oldest pending actions, at most Limits.MaxBatchEntries of
  // them, in one batch; the transaction runs without pendingLock. What is
  // left is signalled to the worker again. With `settle`, first waits until
  // no other call works on a key or a namespace without the lock (Cleanup:
  // nothing is left behind).
  // Returns false when the batch failed and its entries wait, queued again,
  // for a retry (an eviction pass has been asked for).
  bool commitPending() SPEDRA_EXCLUDES(pendingLock) { return RunBatch(false); }
  bool RunBatch(bool settle) SPEDRA_EXCLUDES(pendingLock);
  // Whether the answered writes and deletes not yet committed (queued or in
  // the running batch) have reached the count or the age of the bounds.
  bool BacklogFullHavePendingLockAlready(int64_t now) SPEDRA_REQUIRES(pendingLock);
  // Holds a finishing put back while the backlog is full: signals the
  // worker (or, when no worker runs, commits a batch itself) until there is
  // room. Fails when the backlog has not moved for Limits.BacklogWait.
  merrors::Status WaitForBacklogHavePendingLockAlready() SPEDRA_REQUIRES(pendingLock);
  // Tells the worker when the oldest counted entry reaches half the age
  // bound, so that it commits before any put has to wait for age.
  void ScheduleAgedCommitHavePendingLockAlready() SPEDRA_REQUIRES(pendingLock);
  // Queues again the entries a failed batch handed back; an action recorded
  // meanwhile for the same item (an access time) is merged in.
  // `taken`: what the batch took, with the times each was queued (none:
  // queued now).
  void RequeueHavePendingLockAlready(BatchOutcome& outcome,
                                     const std::unordered_map<std::string, PendingOrder::Item>* taken)
      SPEDRA_REQUIRES(pendingLock);
  // A one-entry batch of the immediate mode; what fails for a passing
  // reason is queued for the worker to retry.
  void ApplyNowHavePendingLockAlready(std::string_view ns, std::string_view key, const PendingEntry& entry)
      SPEDRA_REQUIRES(pendingLock);
  // Forgets the carried entries of a namespace or of a batch that committed
  // them; the intent log is let go once none is left.
  void UncarryHavePendingLockAlready(const std::vector<std::string>& committedKeys) SPEDRA_REQUIRES(pendingLock);

  // Run by the completion action of a writer; a failed move into the
  // pending layer is returned (the write's close reports it). Either may
  // release pendingLock while waiting for work on the same key, and holds
  // it again on return.
  merrors::Status commitHavePendingLockAlready(std::string_view ns, std::string_view key, CacheFile& writer)
      SPEDRA_REQUIRES(pendingLock);
  void rollbackHavePendingLockAlready(std::string_view ns, std::string_view key, CacheFile& writer)
      SPEDRA_REQUIRES(pendingLock);
  void updateAccessTimeHavePendingLockAlready(std::string_view ns, std::string_view key, const mtime::Time& accessTime)
      SPEDRA_REQUIRES(pendingLock);
  // The queued action of the pair, or null.
  PendingEntry* QueuedHavePendingLockAlready(std::string_view ns, std::string_view key) SPEDRA_REQUIRES(pendingLock);
  // Sets the pair's action, counting a new pair and signalling a commit
  // when enough have gathered.
  void QueueHavePendingLockAlready(std::string_view ns, std::string_view key, const PendingEntry& entry)
      SPEDRA_REQUIRES(pendingLock);
  // Whether a queued write or a write in progress keeps the item from a
  // write created at `creation` with `rank`.
  bool RefusedHavePendingLockAlready(std::string_view ns, std::string_view key, const std::string& writersHash,
                                     const mtime::Time& creation, uint8_t rank) SPEDRA_REQUIRES(pendingLock);
  // After a change of the pair's pending state: marks its stripe
  // unsettled while anything stands in front of its committed file (busy,
  // in flight, a queued write or delete, a write in progress), settled once
  // nothing does. An access time of a quick read of the key goes into the
  // pending map as the key unsettles. `ck`: the pair's cache key.
  void ResettleHavePendingLockAlready(std::string_view ns, std::string_view key, const std::string& ck)
      SPEDRA_REQUIRES(pendingLock);
  // Records an access time of the pair in the pending map: the later time
  // wins, a queued delete stays as it is.
  void MergeAccessHavePendingLockAlready(std::string_view ns, std::string_view key, const mtime::Time& accessTime)
      SPEDRA_REQUIRES(pendingLock);
  // Moves the access times of quick reads into the pending map (the batch
  // takes them from there).
  void DrainQuickAccessesHavePendingLockAlready() SPEDRA_REQUIRES(pendingLock);
  // A namespace drop starts or ends: quick reads of any namespace give way
  // meanwhile.
  void BeginDropHavePendingLockAlready(std::string_view ns) SPEDRA_REQUIRES(pendingLock);
  void EndDropHavePendingLockAlready() SPEDRA_REQUIRES(pendingLock);
  // Whether the disk has room for `bytes` reserved ahead of a writer's
  // data and still its free floor (the free-bytes trigger and the
  // database's growth step): space ahead is taken only from what is
  // spare, never from what other writes and the database need.
  bool RoomAhead(int64_t bytes) const;
  // The store's bytes besides its committed items, for the worker's
  // threshold check; takes pendingLock briefly.
  StoreSpace StoreSpaceNow() SPEDRA_EXCLUDES(pendingLock);
  // What an eviction pass is asked to free when `bytes` could not be
  // reserved: ten times as much, to spare passes for small items, but no
  // more than one reservation step (or the bytes themselves, if more).
  uint64_t EvictionRequestFor(int64_t bytes) const;
  // Whether the key's files are being changed without the lock: its move
  // into the pending layer, a delete's removals (busy), or a batch (in
  // flight).
  bool BusyHavePendingLockAlready(const std::string& ck) SPEDRA_REQUIRES(pendingLock) {
    return !busyKeys_.empty() && busyKeys_.count(ck) != 0;
  }
  bool InFlightHavePendingLockAlready(const std::string& ck) SPEDRA_REQUIRES(pendingLock) {
    return !inflightKeys_.empty() && inflightKeys_.count(ck) != 0;
  }
  // The phase of a drop of the namespace, if one runs.
  std::optional<DropPhase> DroppingHavePendingLockAlready(std::string_view ns) SPEDRA_REQUIRES(pendingLock);
  // A temporary file of the namespace is made (and its space reserved)
  // without the lock; a drop of the namespace waits for them.
  void BeginTempFileHavePendingLockAlready(std::string_view ns) SPEDRA_REQUIRES(pendingLock);
  void EndTempFileHavePendingLockAlready(std::string_view ns) SPEDRA_REQUIRES(pendingLock);
  // Whether no key of the namespace is busy or in flight and no temporary
  // file of it is being made: its directories may be removed.
  bool NamespaceQuietHavePendingLockAlready(std::string_view ns) SPEDRA_REQUIRES(pendingLock);

  // --- Constant after New ---
  std::string orgID;
  std::string discardNamespace;
  bool blobHashRequired = false;
  bool blobHashValidateWrites = false;
  int64_t maxPending = 0;
  bool noAccessTimes = false;
  const mlog::Logger logger;
  Metrics cacheMetrics;
  const ItemPaths paths_;
  // Whose namespace directories a thread keeps open for quick reads.
  const uint64_t keptDirsOwner_ = KeptDirs::NewOwner();
  int64_t newFileRetryAttempts = 10;
  mtime::Duration newFileRetryDelay = mtime::Millisecond * 100;
  int64_t newFileEvictMultiplier = 10;
  int64_t newFileEvictCap = kReservationStep;
  // What RoomAhead keeps free (set by New).
  uint64_t aheadFloor_ = 0;
  std::shared_ptr<mchan::Chan<std::string>> committedChan;
  const StoreLimits limits_;

  // --- Replaceable operations (set before the store is shared) ---
  FileOps ops_;
  // Reserves size bytes for the open file and moves its position back to 0.
  std::function<merrors::Status(mio::OsFile& f, int64_t size)> preallocate;
  // Builds writers, with pendingLock held.
  std::function<merrors::Result<std::shared_ptr<CacheFile>>(Cache& cache, NewFileArgs args)>
      newFileHavePendingLockAlready;
  // Whether open may answer through OpenCommittedQuickly (tests compare
  // it with the full path by turning it off).
  bool quickOpen_ = true;
  // Called by a listing's feeder after it has sent a batch and before its
  // next read transaction (tests change the database there).
  std::function<void()> streamBatchSent_;

  // --- Pieces, built by the constructor, owned for the store's life ---
  std::unique_ptr<Tracking> tracking_;
  std::unique_ptr<EvictionWorker> worker_;

  // --- Guarded by pendingLock ---
  msync::Mutex pendingLock;
  // Signalled whenever work that others wait for ends: a key stops being
  // busy or in flight, a temporary file of a namespace is made, a drop
  // changes phase or ends, a batch ends.
  msync::CondVar keysCv_;
  PendingMap pending SPEDRA_GUARDED_BY(pendingLock);
  int64_t pendingCount SPEDRA_GUARDED_BY(pendingLock) = 0;
  // The order of the pairs of `pending`, and the backlog among them.
  PendingOrder pendingOrder_ SPEDRA_GUARDED_BY(pendingLock);
  // Answered writes and deletes that the running batch took, and the
  // queue time of the oldest of them.
  int64_t batchCounted_ SPEDRA_GUARDED_BY(pendingLock) = 0;
  std::optional<int64_t> batchOldest_ SPEDRA_GUARDED_BY(pendingLock);
  // Finishing puts that found room in the backlog and are moving into the
  // pending layer: counted already, so that puts finishing side by side
  // cannot overshoot the bound.
  int64_t backlogReserved_ SPEDRA_GUARDED_BY(pendingLock) = 0;
  // What the batches so far took and cost (the benchmark reads them).
  BatchStats batchStats_ SPEDRA_GUARDED_BY(pendingLock);
  // Writes in progress that readers can follow, by inProgressWritersHash.
  std::unordered_map<std::string, std::shared_ptr<CacheFile>> inProgressWriters SPEDRA_GUARDED_BY(pendingLock);
  // Cache keys whose files a running batch may move or remove (commits and
  // deletes), with their counts.
  std::unordered_map<std::string, int> inflightKeys_ SPEDRA_GUARDED_BY(pendingLock);
  // Those of them that the running batch deletes: their committed files
  // are going, and no read may take them.
  std::unordered_set<std::string> inflightDeletes_ SPEDRA_GUARDED_BY(pendingLock);
  // Cache keys whose pending-layer file is being changed without the lock:
  // a finished write being moved into the pending layer, a delete looking
  // up the record and removing the files. Readers, deletes,
  // other writes and batches leave such a key alone until it is done.
  std::unordered_set<std::string> busyKeys_ SPEDRA_GUARDED_BY(pendingLock);
  // Namespaces being dropped.
  std::unordered_map<std::string, DropPhase> droppingNamespaces_ SPEDRA_GUARDED_BY(pendingLock);
  // Cache keys whose stripe ResettleHavePendingLockAlready has unsettled.
  std::unordered_set<std::string> unsettledKeys_ SPEDRA_GUARDED_BY(pendingLock);
  // Temporary files being made, by namespace.
  std::unordered_map<std::string, int> tempFilesInProgress_ SPEDRA_GUARDED_BY(pendingLock);
  // A batch is being committed (one at a time).
  bool batchRunning_ SPEDRA_GUARDED_BY(pendingLock) = false;
  // Cache keys queued again by a failed batch and not committed since: the
  // intent log keeps their records while there are any.
  std::unordered_set<std::string> carriedKeys_ SPEDRA_GUARDED_BY(pendingLock);

  // --- Atomics ---
  // Each key's version changes at the start and end of every batch that
  // may move or remove its committed file, and around an action applied
  // to it at once; readers that opened a file without the lock retry when
  // their key's changed meanwhile. Bumped only under pendingLock; read
  // with or without it.
  KeyVersions keyVersions_;
  // Namespace drops: the number running in the low half, and a count of
  // starts and ends in the high half. Changed only under pendingLock.
  std::atomic<uint64_t> drops_{0};
  // Access times of reads answered without pendingLock.
  QuickAccesses quickAccesses_;
  // Changes at the start and end of every batch that may move or remove
  // committed files. A write reads the stored record without the lock and
  // looks again when it changed meanwhile: so writes give way to every
  // batch, which keeps them from running ahead of the commits.
  std::atomic<uint64_t> batchSeq_{0};
  // Blob hashes of committed items lately read, at their key's version.
  RecentBlobHashes recentBlobHashes_;
  // Writers on real files whose file is still open.
  std::atomic<int64_t> openWriters_{0};
  // Space reserved ahead for writers' files and not written yet: it shows
  // as used on the disk, but no eviction is made for it.
  std::atomic<int64_t> unusedReservation_{0};
  // Set once Cleanup has run; later uses fail in an orderly way.
  std::atomic<bool> cleanedUp_{false};
};

// The standard builder of writers (file.cpp), installed by New as
// Cache::newFileHavePendingLockAlready.
merrors::Result<std::shared_ptr<CacheFile>> newFileHavePendingLockAlready(Cache& cache, NewFileArgs args)
    SPEDRA_REQUIRES(cache.pendingLock);
// The builder of a reader of a stored item, which shares nothing with
// other handles: needs no lock.
std::shared_ptr<CacheFile> newStoredItemReader(Cache& cache, NewFileArgs args);

}  // namespace spedra::mcache
