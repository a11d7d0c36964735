#include "pkg/mcache/cache.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "pkg/i15n/logger_setup.h"
#include "pkg/mcache/file.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mcache {

namespace {

constexpr uint32_t kDirMode = 0775;
constexpr int64_t kPreallocateTestSize = 1048576;
constexpr size_t kDefaultCommittedChanSize = 100000;
// Tries of the last batch at shutdown.
constexpr int kCleanupBatchAttempts = 3;

size_t CommittedCapacity(int64_t setting) {
  if (setting < 0) return 0;
  if (setting > 0) return static_cast<size_t>(setting);
  return kDefaultCommittedChanSize;
}

// The settings with the store's defaults: maxUsedBytes and maxUsedPercent
// 0 are off, the monitor interval is at least a second, the discard
// namespace "memory-discard", the directory ".".
Config WithDefaults(Config cfg) {
  if (cfg.MaxUsedBytes == 0) cfg.MaxUsedBytes = -1;
  if (cfg.MaxUsedPercent == 0) cfg.MaxUsedPercent = -1;
  if (cfg.MonitorInterval < mtime::Second) cfg.MonitorInterval = mtime::Second;
  if (cfg.DiscardNamespace.empty()) cfg.DiscardNamespace = "memory-discard";
  if (cfg.Dir.empty()) cfg.Dir = ".";
  return cfg;
}

EvictionWorker::Thresholds ThresholdsOf(const Config& cfg) {
  EvictionWorker::Thresholds t;
  t.minFreeBytes = cfg.MinFreeBytes;
  t.minFreePercent = cfg.MinFreePercent;
  t.evictUntilFreeBytes = cfg.EvictUntilFreeBytes;
  t.evictUntilFreePercent = cfg.EvictUntilFreePercent;
  t.maxUsedBytes = cfg.MaxUsedBytes;
  t.maxUsedPercent = cfg.MaxUsedPercent;
  t.evictUntilUsedBytes = cfg.EvictUntilUsedBytes;
  t.evictUntilUsedPercent = cfg.EvictUntilUsedPercent;
  return t;
}

// Settings that cannot work on this disk are only reported.
void CheckSettings(const Config& cfg, const DiskUsageFunc& diskUsage, const mlog::Logger& logger) {
  auto check_disk = [&](const char* name, int64_t setting, uint64_t total) {
    if (setting >= 0 && static_cast<uint64_t>(setting) >= total) {
      logger.Error(fmt::format("BAD CACHE EVICTION SETTINGS: {} is set to {} but the disk size is only {}", name,
                               setting, total));
    }
  };
  if (auto du = diskUsage(cfg.Dir); !du) {
    logger.Error("diskUsage error", {mlog::Err(du.error())});
  } else {
    check_disk("minFreeBytes", cfg.MinFreeBytes, du->Total);
    check_disk("evictUntilFreeBytes", cfg.EvictUntilFreeBytes, du->Total);
    check_disk("maxUsedBytes", cfg.MaxUsedBytes, du->Total);
    check_disk("evictUntilUsedBytes", cfg.EvictUntilUsedBytes, du->Total);
  }
  if (cfg.EvictUntilFreeBytes >= 0 && cfg.MinFreeBytes >= 0 && cfg.EvictUntilFreeBytes <= cfg.MinFreeBytes) {
    logger.Error(fmt::format(
        "BAD CACHE EVICTION SETTINGS: evictUntilFreeBytes is set to {} and is less than or equals the minFreeBytes "
        "setting of {}",
        cfg.EvictUntilFreeBytes, cfg.MinFreeBytes));
  }
  if (cfg.EvictUntilUsedBytes >= 0 && cfg.MaxUsedBytes >= 0 && cfg.EvictUntilUsedBytes >= cfg.MaxUsedBytes) {
    logger.Error(fmt::format(
        "BAD CACHE EVICTION SETTINGS: evictUntilUsedBytes is set to {} and exceeds or equals the maxUsedBytes "
        "setting of {}",
        cfg.EvictUntilUsedBytes, cfg.MaxUsedBytes));
  }
}

// Whether a pending layer holds anything but directories. Every stop leaves
// the layer's namespace and split directories behind, empty, and removing
// them costs a start about a millisecond each on a busy disk (hundreds per
// namespace), while a layer of empty directories holds nothing to discard.
// Whatever cannot be read counts as holding files, so that the full reset
// runs; links are not followed.
bool HoldsMoreThanDirectories(const std::string& layer) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(layer, ec);
  if (ec) return true;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return true;
    const auto st = it->symlink_status(ec);
    if (ec || !std::filesystem::is_directory(st)) return true;
  }
  return static_cast<bool>(ec);
}

}  // namespace

merrors::Result<DiskUsage> PlatformDiskUsage(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return merrors::Fail(merrors::Error::Os("statvfs", path, errno));
  DiskUsage u;
  const uint64_t frsize = vfs.f_frsize;
  u.Total = static_cast<uint64_t>(vfs.f_blocks) * frsize;
  u.Free = static_cast<uint64_t>(vfs.f_bavail) * frsize;
  u.Used = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * frsize;
  if (u.Used + u.Free > 0) u.UsedPercent = static_cast<double>(u.Used) / static_cast<double>(u.Used + u.Free) * 100;
  return u;
}

Metrics NewMetrics(i15n::I15N& instrm, std::string_view component) {
  std::string comp = component.empty() ? std::string("cache") : std::string(component);
  const bool ends_in_cache = comp.size() >= 5 && comp.compare(comp.size() - 5, 5, "cache") == 0;
  const std::string prefix = ends_in_cache ? "" : "cache_";
  Metrics m;
  m.Hits = instrm.Counter(comp, prefix + "hits");
  m.Misses = instrm.Counter(comp, prefix + "misses");
  m.BytesIn = instrm.Counter(comp, prefix + "bytes_in");
  m.BytesOut = instrm.Counter(comp, prefix + "bytes_out");
  return m;
}

Cache::Cache(const Config& cfg)
    : dir(cfg.Dir),
      diskUsage(cfg.diskUsage ? cfg.diskUsage : DiskUsageFunc(PlatformDiskUsage)),
      orgID(cfg.OrgID),
      discardNamespace(cfg.DiscardNamespace),
      blobHashRequired(cfg.BlobHashRequired),
      blobHashValidateWrites(cfg.BlobHashValidateWrites),
      maxPending(cfg.MaxPending),
      noAccessTimes(cfg.NoAccessTimes),
      logger(
          cfg.Instrm->Logger().With({mlog::String("component", "cache"), mlog::Uint("subprocess_id", i15n::NewID())})),
      cacheMetrics(NewMetrics(*cfg.Instrm, "cache")),
      paths_(cfg.Dir, cfg.OrgID, cfg.DirSplit),
      committedChan(std::make_shared<mchan::Chan<std::string>>(CommittedCapacity(cfg.CommittedChanSize))),
      limits_(cfg.Limits),
      ops_(StandardFileOps()),
      newFileHavePendingLockAlready([](Cache& cache, NewFileArgs args) SPEDRA_NO_THREAD_SAFETY_ANALYSIS {
        // Called with cache.pendingLock held (through this std::function,
        // which the analysis cannot follow).
        return mcache::newFileHavePendingLockAlready(cache, std::move(args));
      }),
      tracking_(std::make_unique<Tracking>(paths_, ops_, logger, committedChan, *cfg.Instrm)),
      worker_(std::make_unique<EvictionWorker>(ThresholdsOf(cfg), cfg.MonitorInterval, *tracking_, paths_, ops_,
                                               diskUsage, logger, *cfg.Instrm, [this] { return commitPending(); })) {}

Cache::~Cache() = default;

merrors::Result<std::shared_ptr<Cache>> Cache::New(Config given) {
  if (!given.Instrm) return merrors::Failf("cache: no instrumentation handle");
  const Config cfg = WithDefaults(std::move(given));
  std::shared_ptr<Cache> c(new Cache(cfg));

  // Items left in the pending layer were never committed: discard them.
  // A leftover of an interrupted earlier reset goes first, or the rename
  // onto it would fail at every start; its removal is retried at the next
  // start when it fails.
  // The layer is moved aside first and removed only once the repair of an
  // interrupted batch has taken from it the writes that batch had logged.
  // A leftover of an earlier start that ended before its removal is used
  // in its place when there is no newer layer.
  const std::string pending_layer = c->paths_.LayerDir(kPendingLayer);
  const std::string previous = pending_layer + "previous";
  // A layer of empty directories, with no leftover beside it, is already
  // what the reset makes: it stays.
  if (auto st = c->ops_.osStat(pending_layer); st) {
    std::error_code ec;
    if (std::filesystem::exists(previous, ec) || ec || HoldsMoreThanDirectories(pending_layer)) {
      (void)c->ops_.osRemoveAll(previous);
      if (auto mv = c->ops_.osRename(pending_layer, previous); !mv) return merrors::Fail(mv.error());
    }
  } else if (!merrors::Is(st.error(), merrors::ErrNotExist)) {
    return merrors::Fail(st.error());
  }

  if (auto st = c->tracking_->cairnNew(); !st) return merrors::Fail(st.error());
  if (auto st = c->tracking_->RecoverInterruptedBatches(previous); !st) {
    c->logger.Error("error repairing items of an interrupted batch", {mlog::Err(st.error())});
  }
  // Its removal is tried again at the next start when it fails.
  (void)c->ops_.osRemoveAll(previous);

  // Preallocation only where the file system supports it.
  std::string test_path;
  std::optional<merrors::Error> test_err;
  if (auto mk = c->ops_.osMkdirAll(pending_layer, kDirMode); !mk) {
    test_err = mk.error();
  } else if (auto tf = c->ops_.osTempFile(pending_layer, ".test-preallocate."); !tf) {
    test_err = tf.error();
  } else {
    test_path = (*tf)->Name();
    if (auto* os = dynamic_cast<mio::OsFile*>(tf->get())) {
      if (auto fa = Fallocate(*os, kPreallocateTestSize, cfg.fallocate); !fa) test_err = fa.error();
    } else {
      test_err = merrors::Error("the temporary-file operation gave no operating-system file");
    }
    // The test file is of no further use: a failure to close or remove it
    // leaves a stray file in the pending layer, which the next start
    // discards with the layer.
    (void)(*tf)->Close();
    (void)c->ops_.osRemove(test_path);
  }
  // A disk that is full at start still supports reservations.
  if (test_err && !IsTransient(*test_err)) {
    c->preallocate = [](mio::OsFile&, int64_t) -> merrors::Status { return {}; };
    c->logger.Warn("not enabling preallocations; test case failed",
                   {mlog::String("path", test_path), mlog::Err(*test_err)});
  } else {
    FallocateFunc fallocate = cfg.fallocate;
    c->preallocate = [fallocate](mio::OsFile& f, int64_t size) -> merrors::Status {
      if (auto st = Fallocate(f, size, fallocate); !st) return st;
      if (auto pos = f.Seek(0, SEEK_SET); !pos) return merrors::Fail(pos.error());
      return {};
    };
  }

  CheckSettings(cfg, c->diskUsage, c->logger);
  c->worker_->SetStoreSpace([raw = c.get()] { return raw->StoreSpaceNow(); });
  c->aheadFloor_ = static_cast<uint64_t>(std::max<int64_t>(cfg.MinFreeBytes, 0)) +
                   static_cast<uint64_t>(std::max<int64_t>(c->tracking_->db().AllocSize, 0));
  // A start on a full disk makes room before anything else needs space.
  c->worker_->scheduledPass();
  return c;
}

bool Cache::RoomAhead(int64_t bytes) const {
  if (bytes <= 0) return true;
  auto du = diskUsage(dir);
  // Without figures the reservation itself finds out.
  if (!du) return true;
  return du->Free >= static_cast<uint64_t>(bytes) + aheadFloor_;
}

StoreSpace Cache::StoreSpaceNow() {
  StoreSpace s;
  s.unusedReservation = static_cast<uint64_t>(std::max<int64_t>(unusedReservation_.load(), 0));
  {
    msync::MutexLock lock(&pendingLock);
    for (const auto& [ns, keys] : pending) {
      for (const auto& [key, entry] : keys) {
        if (entry.action == PendingAction::kCommit && entry.dbEntry.Size > 0) {
          s.pendingBytes += static_cast<uint64_t>(entry.dbEntry.Size);
        }
      }
    }
  }
  // What the files take on the disk (a grown database file is sparse
  // until its pages are written).
  for (const std::string& path : {tracking_->db().Path(), mfilepath::Join({paths_.Dir(), "cachedb.intent"})}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) s.databaseBytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  s.growthHeadroom = static_cast<uint64_t>(std::max<int64_t>(tracking_->db().AllocSize, 0));
  return s;
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Nanos(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

bool Cache::RunBatch(bool settle) {
  PendingMap taken;
  std::vector<std::string> keys_in_flight;
  // What the batch took, with when each was queued (for a requeue).
  std::unordered_map<std::string, PendingOrder::Item> taken_order;
  {
    msync::MutexLock lock(&pendingLock);
    // One batch at a time; Cleanup's last one also waits until nothing is
    // left out.
    while (batchRunning_ || (settle && (!busyKeys_.empty() || !droppingNamespaces_.empty()))) {
      keysCv_.Wait(&pendingLock);
    }
    DrainQuickAccessesHavePendingLockAlready();
    // The oldest first, so that no entry waits behind newer ones; entries
    // of keys that are busy and of namespaces being dropped wait for a
    // later batch where they are.
    const bool all_free = busyKeys_.empty() && droppingNamespaces_.empty();
    const auto items = pendingOrder_.Oldest(
        static_cast<size_t>(std::max<int64_t>(limits_.MaxBatchEntries, 1)),
        [&](const PendingOrder::Item& item) SPEDRA_NO_THREAD_SAFETY_ANALYSIS {
          // Called right here, with pendingLock held.
          if (all_free) return true;
          if (BusyHavePendingLockAlready(item.ck)) return false;
          return !DroppingHavePendingLockAlready(NamespaceKeyFromCairnCacheKey(item.ck).first).has_value();
        });
    if (items.empty() && all_free && pendingCount > 0) {
      // Every queued pair has its place in the order; should one have
      // none, it is given one rather than left behind.
      for (const auto& [ns, keys] : pending) {
        for (const auto& [key, entry] : keys) {
          pendingOrder_.Queued(cacheKey(ns, key), entry.action != PendingAction::kAccess, SteadyNanos());
        }
      }
      logger.Error("pending entries without a place in the commit order", {mlog::Int("entries", pendingCount)});
      keysCv_.SignalAll();
      return true;
    }
    keys_in_flight.reserve(items.size());
    taken_order.reserve(items.size());
    for (const PendingOrder::Item& item : items) {
      pendingOrder_.Removed(item.ck);
      auto [ns, key] = NamespaceKeyFromCairnCacheKey(item.ck);
      auto nit = pending.find(ns);
      if (nit == pending.end()) continue;
      auto kit = nit->second.find(key);
      if (kit == nit->second.end()) continue;
      // Access times move no file.
      if (kit->second.action != PendingAction::kAccess) keys_in_flight.push_back(item.ck);
      if (kit->second.action == PendingAction::kDelete) inflightDeletes_.insert(item.ck);
      if (item.counted) {
        ++batchCounted_;
        if (!batchOldest_ || item.since < *batchOldest_) batchOldest_ = item.since;
      }
      taken[ns].emplace(key, kit->second);
      nit->second.erase(kit);
      if (nit->second.empty()) pending.erase(nit);
      --pendingCount;
      taken_order.emplace(item.ck, item);
    }
    if (taken.empty()) return true;
    for (const auto& ck : keys_in_flight) ++inflightKeys_[ck];
    for (const auto& ck : keys_in_flight) keyVersions_.Bump(ck);
    if (!keys_in_flight.empty()) ++batchSeq_;
    batchRunning_ = true;
  }
  int64_t entries = 0;
  for (const auto& [ns, keys] : taken) entries += static_cast<int64_t>(keys.size());
  const auto started = std::chrono::steady_clock::now();
  BatchOutcome outcome = tracking_->cairnCommitPending(std::move(taken));
  const auto took = std::chrono::steady_clock::now() - started;
  msync::MutexLock lock(&pendingLock);
  batchRunning_ = false;
  ++batchStats_.batches;
  batchStats_.entries += entries;
  batchStats_.maxEntries = std::max(batchStats_.maxEntries, entries);
  batchStats_.longest = std::max(batchStats_.longest, std::chrono::nanoseconds(took));
  batchStats_.total += took;
  if (batchStats_.recent.size() >= BatchStats::kKeptBatches) batchStats_.recent.pop_front();
  batchStats_.recent.push_back({entries, std::chrono::nanoseconds(took), outcome.times});
  batchCounted_ = 0;
  batchOldest_.reset();
  const bool failed = outcome.Failed();
  std::vector<std::string> settled;
  for (const auto& ck : keys_in_flight) {
    const auto split = NamespaceKeyFromCairnCacheKey(ck);
    auto nit = outcome.retry.find(split.first);
    if (nit == outcome.retry.end() || nit->second.count(split.second) == 0) settled.push_back(ck);
  }
  // Queued again while the keys are still in flight: no reader finds the
  // item between the two.
  if (failed) {
    RequeueHavePendingLockAlready(outcome, &taken_order);
    if (outcome.spaceWanted > 0) worker_->RequestEviction(outcome.spaceWanted);
  }
  UncarryHavePendingLockAlready(settled);
  inflightDeletes_.clear();
  if (!keys_in_flight.empty()) {
    ++batchSeq_;
    for (const auto& ck : keys_in_flight) {
      keyVersions_.Bump(ck);
      if (auto it = inflightKeys_.find(ck); it != inflightKeys_.end() && --it->second <= 0) inflightKeys_.erase(it);
      const auto split = NamespaceKeyFromCairnCacheKey(ck);
      ResettleHavePendingLockAlready(split.first, split.second, ck);
    }
  }
  // What the bound left behind goes in the next batches (a failed batch
  // waits for the worker's retry instead).
  if (!failed) {
    if (pendingCount >= maxPending) worker_->SignalCommitPending();
    ScheduleAgedCommitHavePendingLockAlready();
  }
  keysCv_.SignalAll();
  return !failed;
}

bool Cache::BacklogFullHavePendingLockAlready(int64_t now) {
  const int64_t counted = pendingOrder_.Counted() + batchCounted_ + backlogReserved_;
  if (counted == 0) return false;
  if (counted >= limits_.MaxUncommitted) return true;
  std::optional<int64_t> oldest = pendingOrder_.OldestCounted();
  if (batchOldest_ && (!oldest || *batchOldest_ < *oldest)) oldest = batchOldest_;
  return oldest && now - *oldest >= Nanos(limits_.MaxUncommittedAge);
}

void Cache::ScheduleAgedCommitHavePendingLockAlready() {
  if (auto oldest = pendingOrder_.OldestCounted()) worker_->CommitBy(*oldest + Nanos(limits_.MaxUncommittedAge) / 2);
}

merrors::Status Cache::WaitForBacklogHavePendingLockAlready() {
  int64_t now = SteadyNanos();
  // After Cleanup no batch can commit: a write finishing then is left to
  // the next start, as before.
  if (maxPending < 1 || cleanedUp_.load() || !BacklogFullHavePendingLockAlready(now)) return {};
  const int64_t give_up = now + Nanos(limits_.BacklogWait);
  constexpr auto kLook = std::chrono::milliseconds(100);
  while (BacklogFullHavePendingLockAlready(now)) {
    if (now >= give_up) {
      return merrors::Failf("cache store: commits have been behind for {}; the put was not stored",
                            mtime::Duration(limits_.BacklogWait).String());
    }
    if (!batchRunning_ && !worker_->Running()) {
      // No worker commits (the agent stops, or a tool uses the store
      // alone): the put commits the oldest batch itself.
      pendingLock.Unlock();
      const bool ok = RunBatch(false);
      pendingLock.Lock();
      if (!ok) (void)keysCv_.WaitUntil(&pendingLock, std::chrono::steady_clock::now() + kLook);
    } else {
      worker_->SignalCommitPending();
      (void)keysCv_.WaitUntil(&pendingLock, std::chrono::steady_clock::now() + kLook);
    }
    now = SteadyNanos();
  }
  return {};
}

void Cache::RequeueHavePendingLockAlready(BatchOutcome& outcome,
                                          const std::unordered_map<std::string, PendingOrder::Item>* taken) {
  const int64_t now = SteadyNanos();
  for (auto& [ns, keys] : outcome.retry) {
    for (auto& [key, entry] : keys) {
      const std::string ck = cacheKey(ns, key);
      if (PendingEntry* q = QueuedHavePendingLockAlready(ns, key)) {
        // Only access times can have been recorded for a key in flight;
        // anything else is newer and stays.
        if (q->action != PendingAction::kAccess) continue;
        if (entry.action != PendingAction::kDelete) entry.dbEntry.Access = q->dbEntry.Access;
        *q = entry;
      } else {
        pending[ns][key] = entry;
        ++pendingCount;
      }
      // In front of everything queued since, with its first queue time.
      int64_t since = now;
      if (taken != nullptr) {
        if (auto it = taken->find(ck); it != taken->end()) since = it->second.since;
      }
      pendingOrder_.Requeued(ck, entry.action != PendingAction::kAccess, since);
      if (entry.action != PendingAction::kAccess) carriedKeys_.insert(ck);
      ResettleHavePendingLockAlready(ns, key, ck);
    }
  }
}

void Cache::ApplyNowHavePendingLockAlready(std::string_view ns, std::string_view key, const PendingEntry& entry) {
  PendingMap one;
  one[std::string(ns)][std::string(key)] = entry;
  BatchOutcome outcome = tracking_->cairnCommitPending(std::move(one));
  if (outcome.Failed()) {
    RequeueHavePendingLockAlready(outcome, nullptr);
    if (outcome.spaceWanted > 0) worker_->RequestEviction(outcome.spaceWanted);
    worker_->SignalCommitPending();
  } else if (!carriedKeys_.empty()) {
    UncarryHavePendingLockAlready({cacheKey(ns, key)});
  }
}

void Cache::UncarryHavePendingLockAlready(const std::vector<std::string>& committedKeys) {
  for (const auto& ck : committedKeys) carriedKeys_.erase(ck);
  // A batch still running may have carried the log for entries it is
  // about to queue again.
  if (carriedKeys_.empty() && !batchRunning_) tracking_->intent().Uncarry();
}

merrors::Status Cache::Cleanup() {
  if (!worker_->CloseCommitQueue() || cleanedUp_.exchange(true)) return {};
  // What is pending goes in bounded batches, oldest first; the backlog
  // bound keeps their number small. A batch that fails gets a few tries
  // with the eviction it asks for; what still fails stays in the pending
  // layer, and the intent log leads the next start to it.
  int failures = 0;
  for (;;) {
    {
      msync::MutexLock lock(&pendingLock);
      DrainQuickAccessesHavePendingLockAlready();
      if (pending.empty() && busyKeys_.empty() && droppingNamespaces_.empty()) break;
    }
    if (RunBatch(true)) continue;
    if (++failures >= kCleanupBatchAttempts) break;
    worker_->unscheduledPass(0);
  }
  return tracking_->Close();
}

}  // namespace spedra::mcache
