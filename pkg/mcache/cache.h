// Cache: the cache store. Items live as files on local disk, addressed by
// namespace and key, in three layers under the cache directory:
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
// The store also runs as the agent's worker "cache" (Init/Run/Cleanup):
// its loop commits batches on request, checks the disk against the
// eviction thresholds and runs eviction passes.
//
// Thread-safety: one Cache is shared by every thread of the agent; all
// public methods may be called concurrently. `pendingLock` guards the
// pending map, `pendingCount`, `inProgressWriters`, the open count and the
// close of every item handle and the file moves of the item operations.
// Lock order: pendingLock may be held while a tracking transaction runs,
// never the reverse; nothing inside a tracking transaction takes it. A
// thread never holds a read transaction while it runs a write transaction.
// The replaceable operations (os*, preallocate, diskUsage, evict,
// newFileHavePendingLockAlready, syncCommitted) are set after New and
// before the store is shared; they are then only read.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cairn/db.h"
#include "herdly/worker.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/records.h"
#include "pkg/mcache/streams.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/file.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"
#include "pkg/pb/key_timestamp.h"

namespace spedra::config {
class Config;
}

namespace spedra::mcache {

// Defined with the item handles (file.h).
class File;
class file;

// Disk usage of the file system that holds a path.
struct DiskUsage {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};
using DiskUsageFunc = std::function<merrors::Result<DiskUsage>(const std::string& path)>;
// statvfs: total and available blocks; used = total - free blocks.
merrors::Result<DiskUsage> PlatformDiskUsage(const std::string& path);

// Reserves length bytes at offset of an open descriptor (fallocate, mode
// 0); 0 or the errno.
using FallocateFunc = std::function<int(int fd, int64_t offset, int64_t length)>;

// The store's settings.
struct Config {
  std::shared_ptr<i15n::I15N> Instrm;
  std::string OrgID;
  std::string Dir;
  int64_t DirSplit = 0;
  bool BlobHashRequired = false;
  bool BlobHashValidateWrites = false;
  int64_t MinFreeBytes = 0;
  int64_t MinFreePercent = 0;
  int64_t EvictUntilFreeBytes = 0;
  int64_t EvictUntilFreePercent = 0;
  int64_t MaxUsedBytes = 0;
  int64_t MaxUsedPercent = 0;
  int64_t EvictUntilUsedBytes = 0;
  int64_t EvictUntilUsedPercent = 0;
  // Below 1: immediate mode.
  int64_t MaxPending = 0;
  bool NoAccessTimes = false;
  mtime::Duration MonitorInterval;
  // 0: 100000; negative: no buffer.
  int64_t CommittedChanSize = 0;
  std::string DiscardNamespace;
  // Unset: PlatformDiskUsage.
  DiskUsageFunc diskUsage;
  // Unset: the platform's fallocate. Used by the preallocation test of New
  // and by the preallocation it enables.
  FallocateFunc fallocate;
};

// The store's settings from the agent's configuration (a fresh record on
// every call; cannot fail).
Config NewMCacheConfig(const config::Config& cfg, std::shared_ptr<i15n::I15N> instrm);

// Hits, misses and bytes of the store or of a front end.
struct Metrics {
  std::shared_ptr<i15n::Counter> Hits;
  std::shared_ptr<i15n::Counter> Misses;
  std::shared_ptr<i15n::Counter> BytesIn;
  std::shared_ptr<i15n::Counter> BytesOut;
};
// Counters of `component` ("cache" when empty), named hits, misses,
// bytes_in, bytes_out, with the prefix "cache_" unless the component ends
// in "cache".
Metrics NewMetrics(i15n::I15N& instrm, std::string_view component);

// The store's sentinels: callers compare by identity (merrors::Is).
//   exists:    the item is stored, a newer or higher-ranked one is, or it
//              is being written ("file already exists")
//   not exist: a miss ("file does not exist")
inline const merrors::Sentinel& ErrExist = merrors::ErrExist;
inline const merrors::Sentinel& ErrNotExist = merrors::ErrNotExist;

// namespace -> key -> queued action.
using pendingMap = std::unordered_map<std::string, std::unordered_map<std::string, pendingEntry>>;

// The arguments of building an item handle (newFileHavePendingLockAlready).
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

// Wakes the worker loop when a commit signal, an eviction request or the
// close of commitPendingCh arrives, so that it can wait for all of them
// (and its timer) at once.
class WorkerDoorbell {
 public:
  void Ring() {
    std::lock_guard lock(mu_);
    ++rings_;
    cv_.notify_all();
  }
  // Waits until a ring newer than `seen` or the deadline; returns the
  // current ring count (pass it as `seen` next time).
  uint64_t WaitUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return rings_ != seen; });
    return rings_;
  }
  uint64_t Rings() const {
    std::lock_guard lock(mu_);
    return rings_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rings_ = 0;  // guarded by mu_
};

class Cache;
// What one batch commit collects: files to make durable, items whose files
// it moved or removed (repaired when the batch fails).
struct commitBatch;

// The standard builder of item handles (file.cpp), installed by New as
// Cache::newFileHavePendingLockAlready; writers are built with pendingLock
// held, readers of stored items (which share nothing) without it.
merrors::Result<std::shared_ptr<file>> newFileHavePendingLockAlready(Cache& cache, NewFileArgs args);

class Cache : public herdly::Worker, public std::enable_shared_from_this<Cache> {
 public:
  // Builds the store: metrics, queues, settings with defaults, logger,
  // pending-layer reset, tracking database, preallocation test, settings
  // checks (logged only). On error no store exists.
  static merrors::Result<std::shared_ptr<Cache>> New(Config cfg);

  ~Cache() override;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // --- Items (lifecycle.cpp / file.cpp) -----------------------------------

  // Starts writing an item. size -1: not given. expiration not after the
  // epoch: never expires. Fails with ErrExist when the item (or a newer or
  // higher-ranked one) is stored or being written.
  merrors::Result<std::shared_ptr<File>> Create(std::string_view ns, std::string_view key, const mtime::Time& creation,
                                                const mtime::Time& expiration, uint8_t retention, uint8_t rank,
                                                int64_t size, std::shared_ptr<Hasher> hasher, HasherHashFunc hasherHash,
                                                uint64_t blobHash);
  // ErrNotExist for a miss.
  merrors::Result<std::shared_ptr<File>> Open(std::string_view ns, std::string_view key);
  merrors::Result<std::shared_ptr<File>> OpenWithoutUpdatingAccessTime(std::string_view ns, std::string_view key);
  merrors::Result<std::shared_ptr<File>> open(std::string_view ns, std::string_view key, bool updateAccessTime);
  merrors::Status Delete(std::string_view ns, std::string_view key, uint8_t rank);
  merrors::Status DeleteNamespace(std::string_view ns);

  // Called with pendingLock held by the completion action of a writer; a
  // failed move into the pending layer is returned (the write's close
  // reports it).
  merrors::Status commitHavePendingLockAlready(std::string_view ns, std::string_view key, file& writer);
  void rollbackHavePendingLockAlready(std::string_view ns, std::string_view key, file& writer);
  void updateAccessTimeHavePendingLockAlready(std::string_view ns, std::string_view key, const mtime::Time& accessTime);
  // Lower-case hex MD5 of the cache key: the key of inProgressWriters.
  static std::string inProgressWritersHash(std::string_view ns, std::string_view key);

  // --- Listings (streams.cpp) ---------------------------------------------

  // Cache keys (namespace, NUL, key) from the least to the most evictable.
  KeyStream<std::string> CairnCacheKeysByLeastEvictable();
  // Namespaces strictly after marker; count <= 0 still gives the first.
  KeyStream<std::string> Namespaces(std::string_view marker, int64_t count);
  // Keys of ns created strictly after (since, marker), oldest first; at
  // most count of them (none for count <= 0).
  KeyStream<pb::KeyTimestamp> KeysSince(std::string_view ns, std::string_view marker, const mtime::Time& since,
                                        int64_t count);

  // --- Meta values (tracking.cpp) -----------------------------------------

  // ErrNotExist when absent or empty.
  merrors::Result<std::string> Meta(std::string_view key);
  merrors::Status SetMeta(std::string_view key, std::string_view value);
  merrors::Status MetaJSON(std::string_view key, nlohmann::json& destination);
  merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& value);

  // The receive side of the committed-keys queue: cache keys of items just
  // committed (offered without waiting; dropped when the queue is full).
  std::shared_ptr<mchan::Chan<std::string>> CommittedChan() const { return committedChan; }

  // --- Worker (worker.cpp; Cleanup in cache.cpp) --------------------------

  merrors::Status Cleanup() override;
  merrors::Status Init() override;
  merrors::Status Run(herdly::SignalReceiver signals) override;

  // =========================================================================
  // Package-internal from here on: used by the store's own files and its
  // tests. Other components use only the methods above.
  // =========================================================================

  // Applies every pending action in one batch; the transaction runs
  // without pendingLock.
  void commitPending();
  merrors::Status cairnNew();

  // Non-blocking sends to the worker, each ringing its doorbell.
  void signalCommitPending();
  void requestEviction(uint64_t bytes);

  // Item paths. Segments: dir, layer, MD5(orgID), MD5(ns), the first
  // dirSplit hex digits of MD5(key), MD5(key).
  std::vector<std::string> pathSegsForPendingLayer(std::string_view ns, std::string_view key) const;
  std::vector<std::string> pathSegsToCommittedLayer(std::string_view ns, std::string_view key) const;
  std::vector<std::string> pathSegsToBetaLayer(std::string_view ns, std::string_view key) const;
  // dir, "cachedbpending", MD5(orgID), MD5(ns).
  std::vector<std::string> pathNamespaceSegsForPendingLayer(std::string_view ns) const;
  static std::string joinSegs(const std::vector<std::string>& segs);
  std::string pendingPath(std::string_view ns, std::string_view key) const;
  std::string committedPath(std::string_view ns, std::string_view key) const;
  // Both at the cost of one set of digests.
  std::pair<std::string, std::string> pendingAndCommittedPaths(std::string_view ns, std::string_view key) const;
  std::string betaPath(std::string_view ns, std::string_view key) const;

  // Tracking transactions (tracking.cpp).
  // Fails for a namespace or key that cannot be tracked (validateNamespaceKey).
  merrors::Result<std::optional<dbEntry>> cairnEntry(std::string_view ns, std::string_view key);
  // (change of bytes, change of items).
  // Everything that can refuse the entry is checked before its first
  // change. Without a batch the moved file is synced before returning.
  merrors::Result<std::pair<int64_t, int64_t>> cairnCommitTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                                             const dbEntry& entry, commitBatch* batch = nullptr);
  void cairnCommitPending(pendingMap pending);
  // Moves the files of a large batch's writes into the committed layer
  // side by side, each after the checks that could refuse it, for the
  // batch's entries to find (commitBatch::premoved).
  void premoveWrites(cairn::Tx& tx, const pendingMap& batch, commitBatch& out);
  // The move of a write's file into the committed layer (directories made
  // when missing; a source that is gone counts as moved): whether new
  // directories were made, or every error met.
  merrors::Result<bool> moveIntoCommitted(const std::string& pending_path, const std::string& committed_path);
  // After a batch that failed to commit: drops every item whose file the
  // batch moved or removed, record and file together.
  void repairAfterFailedBatch(const std::vector<std::string>& touched);
  // (bytes freed, items freed). Unconditional with an unset creation and
  // rank 255. The committed file is removed before the record, so a
  // failed removal leaves both.
  merrors::Result<std::pair<int64_t, int64_t>> cairnDeleteTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                                             const mtime::Time& creation, uint8_t rank,
                                                             commitBatch* batch = nullptr);
  merrors::Status cairnAccessTx(cairn::Tx& tx, std::string_view ns, std::string_view key, const mtime::Time& access);
  merrors::Status cairnDeleteNamespace(std::string_view ns);
  merrors::Result<int64_t> cairnAddMetaInt64(cairn::Tx& tx, std::string_view key, int64_t amount);
  merrors::Result<int64_t> cairnGetMetaInt64(cairn::Tx& tx, std::string_view key);
  void cairnUpdateMetrics();

  // Crash safety of the file moves and removals that tracking
  // transactions make before they commit (intent.cpp). The cache keys a
  // transaction may touch are made durable in cachedb.intent (beside the layers) before it
  // runs and forgotten once no such transaction is running; New repairs
  // the items a crash left in the log (record and file kept only when
  // they agree in size and blob hash, else both dropped).
  void intentBegin(const std::vector<std::string>& cacheKeys);
  void intentEnd();
  merrors::Status recoverInterruptedBatches();

  // Worker passes (worker.cpp).
  std::pair<uint64_t, std::string> overallBytesToEvict();
  void scheduledPass();
  void unscheduledPass(uint64_t first);
  void standardEvict(uint64_t evictBytes, bool scheduled);
  std::pair<uint64_t, uint64_t> standardEvictBeta(uint64_t evictBytes);
  std::pair<uint64_t, uint64_t> cairnEvict(uint64_t evictBytes);
  merrors::Result<std::vector<std::string>> cairnEvictions();
  void cairnEvictExpirations();
  merrors::Result<std::vector<std::string>> cairnExpirations();

  // --- Settings (from Config, defaults applied) ---
  std::string orgID;
  // MD5 of orgIDDigestOf (the orgID given to New), worked out once.
  std::string orgIDDigestOf;
  std::string orgIDDigest;
  std::string dir;
  std::string discardNamespace;
  int64_t dirSplit = 0;
  bool blobHashRequired = false;
  bool blobHashValidateWrites = false;
  int64_t minFreeBytes = 0;
  int64_t minFreePercent = 0;
  int64_t evictUntilFreeBytes = 0;
  int64_t evictUntilFreePercent = 0;
  int64_t maxUsedBytes = 0;
  int64_t maxUsedPercent = 0;
  int64_t evictUntilUsedBytes = 0;
  int64_t evictUntilUsedPercent = 0;
  int64_t maxPending = 0;
  bool noAccessTimes = false;
  mtime::Duration monitorInterval;

  mlog::Logger logger;
  std::shared_ptr<i15n::Gauge> metricBytesStored;
  std::shared_ptr<i15n::Gauge> metricFilesStored;
  std::shared_ptr<i15n::Counter> metricBytesEvicted;
  std::shared_ptr<i15n::Counter> metricFilesEvicted;
  std::shared_ptr<i15n::Counter> metricBytesEvictedUnscheduled;
  std::shared_ptr<i15n::Counter> metricFilesEvictedUnscheduled;
  Metrics cacheMetrics;

  std::unique_ptr<cairn::DB> db;

  int64_t newFileRetryAttempts = 10;
  mtime::Duration newFileRetryDelay = mtime::Millisecond * 100;
  int64_t newFileEvictMultiplier = 10;
  int64_t newFileEvictCap = 10737418240;

  std::mutex pendingLock;
  // Held by a batch commit from the swap of the pending map until its
  // transaction ends (taken while pendingLock is held, so the order is
  // always pendingLock, then batchLock). Delete and DeleteNamespace take it
  // too: they never remove a pending file that a running batch is moving.
  std::mutex batchLock;
  // Cache keys of the batches being committed, with their counts.
  std::unordered_map<std::string, int> inflightKeys;  // guarded by pendingLock
  // Cache keys of finished writes whose temporary file is being renamed
  // into the pending layer with pendingLock released (a fresh item only);
  // readers, deletes and other writes of such a key wait on movedCv until
  // the move and its pending entry are done.
  std::unordered_set<std::string> movingKeys;  // guarded by pendingLock
  std::condition_variable movedCv;
  // With pendingLock held (in `lock`): waits until no write of the cache
  // key is being moved into the pending layer.
  void waitNotMoving(std::unique_lock<std::mutex>& lock, const std::string& ck);
  // Held shared while a write makes its temporary file (without
  // pendingLock), exclusively while DeleteNamespace removes a namespace's
  // directories, which must not gain new files meanwhile.
  std::shared_mutex tempFilesLock;
  // Changes at the start and end of every batch that may move or remove
  // committed files; readers that opened a file without the lock retry
  // when it changed meanwhile. Changed only under pendingLock; read with
  // or without it.
  std::atomic<uint64_t> batchSeq{0};
  // Writers on real files whose file is still open.
  std::atomic<int64_t> openWriters{0};
  // Commit signals to the worker; only true is sent; Cleanup closes it.
  mchan::Chan<bool> commitPendingCh{1};
  std::unordered_map<std::string, std::shared_ptr<file>> inProgressWriters;  // guarded by pendingLock
  pendingMap pending;                                                        // guarded by pendingLock
  int64_t pendingCount = 0;                                                  // guarded by pendingLock
  // Byte amounts writers ask the worker to free.
  mchan::Chan<uint64_t> evictChan{1024};
  std::shared_ptr<mchan::Chan<std::string>> committedChan;
  WorkerDoorbell workerDoorbell;
  std::mutex intentMu;
  std::unique_ptr<mio::OsFile> intentFile;  // guarded by intentMu
  int64_t intentActive = 0;                 // guarded by intentMu

  // --- Replaceable operations ---
  DiskUsageFunc diskUsage;
  // Reserves size bytes for the open file and moves its position back to 0.
  std::function<merrors::Status(mio::OsFile& f, int64_t size)> preallocate;
  std::function<void(uint64_t evictBytes, bool scheduled)> evict;
  std::function<merrors::Result<std::unique_ptr<mio::ReaddirWriteCloser>>(const std::string& path)> osOpen;
  std::function<merrors::Status(const std::string& path)> osRemove;
  // A missing path is success.
  std::function<merrors::Status(const std::string& path)> osRemoveAll;
  std::function<merrors::Result<mio::FileInfo>(const std::string& path)> osStat;
  std::function<merrors::Status(const std::string& from, const std::string& to)> osRename;
  std::function<merrors::Status(const std::string& path, uint32_t mode)> osMkdirAll;
  // A new file in dir named prefix + a random numeric suffix, mode 0600,
  // open for reading and writing.
  std::function<merrors::Result<std::unique_ptr<mio::NamedReadWriteCloser>>(const std::string& dir,
                                                                            const std::string& prefix)>
      osTempFile;
  std::function<merrors::Result<std::shared_ptr<file>>(Cache& cache, NewFileArgs args)> newFileHavePendingLockAlready;
  // Makes the files a batch moved into the committed layer durable before
  // the batch's records are committed: fdatasync of each file, fsync of
  // each directory.
  std::function<merrors::Status(const std::vector<std::string>& files, const std::vector<std::string>& dirs)>
      syncCommitted;
  // Called by a listing's feeder after it has sent a batch and before its
  // next read transaction (tests change the database there).
  std::function<void()> streamBatchSent;

 private:
  Cache() = default;

  // Set once Cleanup has run; later uses fail in an orderly way.
  std::atomic<bool> cleanedUp{false};
};

}  // namespace spedra::mcache
