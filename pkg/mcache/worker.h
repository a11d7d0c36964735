// EvictionWorker: the cache store's worker loop and its eviction passes.
// The loop (Run, the store's worker "cache") commits the pending map when
// writers ask for it, checks the disk against the eviction thresholds every
// monitor interval (jittered), and runs eviction passes: scheduled ones
// when a threshold is crossed, unscheduled ones when writers that found no
// space ask for bytes. A pass deletes every expired item, then frees space
// in the beta layer (oldest directories first), then deletes items in the
// order of the "eviction" bucket (lowest retention, rank and access first),
// each in its own write transaction.
//
// Thread-safety: Run, and so every commit and pass it starts, runs on the
// worker's thread; passes never overlap. The queues are fed from any thread
// without waiting (SignalCommitPending, RequestEviction). The worker takes
// no lock of the store: only the commit it runs (the store's commitPending)
// takes pendingLock, so an unscheduled pass can run while a writer that
// asked for space waits. Thresholds, the monitor interval and `evict` are
// set before the store is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "herdly/signal.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/file_ops.h"
#include "pkg/mcache/item_paths.h"
#include "pkg/mcache/settings.h"
#include "pkg/mcache/tracking.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"
#include "pkg/mtime/duration.h"

namespace spedra::mcache {

class CacheTestPeer;

// Wakes the worker loop when a commit signal, an eviction request or the
// close of the commit queue arrives, so that it can wait for all of them
// (and its timer) at once.
class WorkerDoorbell {
 public:
  void Ring() SPEDRA_EXCLUDES(mu_);
  // Waits until a ring newer than `seen` or the deadline; returns the
  // current ring count (pass it as `seen` next time).
  uint64_t WaitUntil(uint64_t seen, std::chrono::steady_clock::time_point deadline) SPEDRA_EXCLUDES(mu_);
  uint64_t Rings() SPEDRA_EXCLUDES(mu_);

 private:
  msync::Mutex mu_;
  msync::CondVar cv_;
  uint64_t rings_ SPEDRA_GUARDED_BY(mu_) = 0;
};

// What the store has on the file system of its directory besides its
// committed items, as the threshold check counts it.
struct StoreSpace {
  // Reserved ahead for writers' files and not written: the disk shows it
  // as used, but it is no reason to evict.
  uint64_t unusedReservation = 0;
  // Finished writes waiting in the pending layer, and the tracking
  // database's files: the store's as much as its items are.
  uint64_t pendingBytes = 0;
  uint64_t databaseBytes = 0;
  // What the database takes when it next grows: kept free, or the next
  // batch cannot be committed.
  uint64_t growthHeadroom = 0;
};
using StoreSpaceFunc = std::function<StoreSpace()>;

class EvictionWorker {
 public:
  // The eviction settings (negative: off), defaults applied by the store.
  struct Thresholds {
    int64_t minFreeBytes = -1;
    int64_t minFreePercent = -1;
    int64_t evictUntilFreeBytes = -1;
    int64_t evictUntilFreePercent = -1;
    int64_t maxUsedBytes = -1;
    int64_t maxUsedPercent = -1;
    int64_t evictUntilUsedBytes = -1;
    int64_t evictUntilUsedPercent = -1;
  };

  // Everything given outlives the worker (the store owns it all);
  // commitPending is the store's batch commit, false when the batch failed
  // and waits, queued again, for a retry.
  EvictionWorker(const Thresholds& thresholds, mtime::Duration monitorInterval, Tracking& tracking,
                 const ItemPaths& paths, const FileOps& ops, const DiskUsageFunc& diskUsage, mlog::Logger logger,
                 i15n::I15N& instrm, std::function<bool()> commitPending);
  EvictionWorker(const EvictionWorker&) = delete;
  EvictionWorker& operator=(const EvictionWorker&) = delete;

  // The loop; ends at the first signal of any kind, or when the commit
  // queue is closed. Always succeeds. A batch that failed is tried again
  // after a back-off that doubles from 100 ms up to 10 s while it keeps
  // failing (commit signals meanwhile wait for it); eviction requests and
  // scheduled passes go on in between.
  merrors::Status Run(const herdly::SignalReceiver& signals);

  // Non-blocking sends to the loop: a commit signal (a full queue already
  // holds one), an eviction request (a full queue drops it).
  void SignalCommitPending();
  void RequestEviction(uint64_t bytes);
  // Asks for a commit at the steady-clock time `due` (nanoseconds) or
  // earlier, whichever time asked for is first; a due time that has passed
  // commits at once.
  void CommitBy(int64_t due);
  // Whether Run is looping (commits are taken care of).
  bool Running() const { return running_.load(); }
  // Empties and closes the commit queue (the store's Cleanup); false when
  // it was closed already.
  bool CloseCommitQueue();

  // The thresholds are checked against the disk's free bytes less the
  // database's growth headroom, plus the writers' unused reservations,
  // and against the bytes the store uses: its committed items, its
  // pending layer and its database files.
  std::pair<uint64_t, std::string> overallBytesToEvict();
  void SetStoreSpace(StoreSpaceFunc f) { storeSpace_ = std::move(f); }
  void scheduledPass();
  void unscheduledPass(uint64_t first);
  // One pass, through the replaceable `evict` (standardEvict by default).
  void Evict(uint64_t evictBytes, bool scheduled) { evict(evictBytes, scheduled); }
  void standardEvict(uint64_t evictBytes, bool scheduled);
  std::pair<uint64_t, uint64_t> standardEvictBeta(uint64_t evictBytes);
  std::pair<uint64_t, uint64_t> cairnEvict(uint64_t evictBytes);
  merrors::Result<std::vector<std::string>> cairnEvictions();
  void cairnEvictExpirations();
  merrors::Result<std::vector<std::string>> cairnExpirations();

 private:
  friend class CacheTestPeer;

  // The store's commit, and the back-off after a failed one (worker
  // thread only).
  void CommitWithBackoff();
  // Deletes the items of a list of namespace, key, namespace, key, ...
  // one write transaction each; (bytes, files) freed, up to the first
  // point where at least `enough` bytes were freed.
  std::pair<uint64_t, uint64_t> DeleteEach(const std::vector<std::string>& pairs, uint64_t enough);

  Thresholds thresholds_;
  mtime::Duration monitorInterval;
  Tracking& tracking_;
  const ItemPaths& paths_;
  const FileOps& ops_;
  const DiskUsageFunc& diskUsage_;
  const mlog::Logger logger_;
  const std::function<bool()> commitPending_;
  // The retry of a failed batch (worker thread only).
  bool commitWanted_ = false;
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::milliseconds backoff_{0};
  const std::shared_ptr<i15n::Counter> metricBytesEvicted;
  const std::shared_ptr<i15n::Counter> metricFilesEvicted;
  const std::shared_ptr<i15n::Counter> metricBytesEvictedUnscheduled;
  const std::shared_ptr<i15n::Counter> metricFilesEvictedUnscheduled;
  // Replaceable: the eviction pass.
  std::function<void(uint64_t evictBytes, bool scheduled)> evict;
  // Replaceable: the store's other bytes (none when unset).
  StoreSpaceFunc storeSpace_;
  // Commit signals; only true is sent; CloseCommitQueue closes it.
  mchan::Chan<bool> commitPendingCh{1};
  // Byte amounts writers ask the worker to free.
  mchan::Chan<uint64_t> evictChan{1024};
  WorkerDoorbell doorbell_;
  // The earliest commit asked for by time (0: none).
  std::atomic<int64_t> commitDue_{0};
  std::atomic<bool> running_{false};
};

}  // namespace spedra::mcache
