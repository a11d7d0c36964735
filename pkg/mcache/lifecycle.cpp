// The item operations of the cache store: Create, Open, Delete,
// DeleteNamespace, and the commit, rollback and access-time steps that
// the item handles and readers run under pendingLock.
//
// pendingLock is held for the checks and the changes of the pending map,
// never across slow work or a wait: temporary files are made, deletes look
// up records and remove files, fresh writes move into the pending layer
// and namespace drops remove directories and records with the lock
// released. What must not change meanwhile is marked under the lock (a
// busy key, a temporary file being made, a namespace being dropped, the
// keys of a running batch), and only work on that same key or namespace
// waits for it, on keysCv_.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "pkg/cleanup/cleanup.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"

namespace spedra::mcache {

namespace {

constexpr uint32_t kDirMode = 0775;
// Readers that open a stored item without the lock try this often to find
// file and blob hash of one version before they take what they found.
constexpr int kConsistentTries = 10;

// Go's strconv.ParseInt(key, 10, 64) errors.
merrors::Result<int64_t> ParseSize(std::string_view text) {
  int64_t n = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, n);
  if (text.empty() || begin == end || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return merrors::Failf("strconv.ParseInt: parsing {}: invalid syntax", mtext::Quote(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return merrors::Failf("strconv.ParseInt: parsing {}: value out of range", mtext::Quote(text));
  }
  return n;
}

// One layer's file, opened with the size of the file actually opened (a
// rename may have replaced the path since); last_err keeps the failure.
using OpenedFile = std::pair<std::unique_ptr<mio::ReaddirWriteCloser>, int64_t>;
std::optional<OpenedFile> TryOpen(const FileOps& ops, const std::string& path,
                                  std::optional<merrors::Error>& last_err) {
  auto f = ops.osOpen(path);
  if (!f) {
    last_err = f.error();
    return std::nullopt;
  }
  merrors::Result<int64_t> size = [&]() -> merrors::Result<int64_t> {
    if (auto* os = dynamic_cast<mio::OsFile*>(f->get()); os != nullptr) return os->Size();
    auto info = ops.osStat(path);
    if (!info) return merrors::Fail(info.error());
    return info->size;
  }();
  if (!size) {
    // Opened for reading only: nothing is lost by the close.
    (void)(*f)->Close();
    last_err = size.error();
    return std::nullopt;
  }
  return OpenedFile{std::move(*f), *size};
}

// An item's committed file, through the calling thread's descriptor of its
// namespace's directory where the platform's open is in use.
std::optional<OpenedFile> OpenCommittedItem(const FileOps& ops, const ItemPaths& paths, uint64_t owner,
                                            std::string_view ns, std::string_view key) {
  ItemPaths::CommittedItem item = paths.committedItem(ns, key);
  std::optional<merrors::Error> ignored;
  if (!OpensWithPlatform(ops)) return TryOpen(ops, item.path, ignored);
  // The path walk is per component: below the namespace's directory there
  // are two, above it as many as the cache directory has, plus three.
  const int fd = KeptDirs::OpenAt(owner, ns, item.Rel(), [&] { return item.NamespaceDir(); });
  if (fd < 0) return std::nullopt;
  auto f = std::make_unique<mio::OsFile>(fd, std::move(item.path));
  auto size = f->Size();
  if (!size) return std::nullopt;
  return OpenedFile{std::move(f), *size};
}

// A reader's handle of one opened file.
std::shared_ptr<CacheFile> ReaderOf(Cache& cache, std::string_view ns, std::string_view key, OpenedFile opened,
                                    uint64_t blobHash = 0) {
  NewFileArgs args;
  args.forWriting = false;
  args.underlyingFile = std::move(opened.first);
  args.ns = std::string(ns);
  args.key = std::string(key);
  args.size = opened.second;
  args.blobHash = blobHash;
  return newStoredItemReader(cache, std::move(args));
}

bool HasPrefix(const std::string& ck, const std::string& prefix) { return ck.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// --- Small steps under pendingLock --------------------------------------------

PendingEntry* Cache::QueuedHavePendingLockAlready(std::string_view ns, std::string_view key) {
  if (pending.empty()) return nullptr;
  auto nit = pending.find(std::string(ns));
  if (nit == pending.end()) return nullptr;
  auto kit = nit->second.find(std::string(key));
  return kit == nit->second.end() ? nullptr : &kit->second;
}

void Cache::QueueHavePendingLockAlready(std::string_view ns, std::string_view key, const PendingEntry& entry) {
  const bool added = pending[std::string(ns)].insert_or_assign(std::string(key), entry).second;
  if (added) ++pendingCount;
  const bool none_counted = pendingOrder_.Counted() == 0;
  const std::string ck = cacheKey(ns, key);
  pendingOrder_.Queued(
      ck, entry.action != PendingAction::kAccess,
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // The first answered entry of a backlog starts its age.
  if (none_counted && pendingOrder_.Counted() > 0) ScheduleAgedCommitHavePendingLockAlready();
  if (entry.action != PendingAction::kAccess) ResettleHavePendingLockAlready(ns, key, ck);
  // Access times of quick reads are pending pairs too.
  if (pendingCount + quickAccesses_.Count() >= maxPending) worker_->SignalCommitPending();
}

bool Cache::RefusedHavePendingLockAlready(std::string_view ns, std::string_view key, const std::string& writersHash,
                                          const mtime::Time& creation, uint8_t rank) {
  if (!writersHash.empty() && inProgressWriters.count(writersHash) != 0) return true;
  const PendingEntry* q = QueuedHavePendingLockAlready(ns, key);
  return q != nullptr && q->action == PendingAction::kCommit &&
         (q->dbEntry.Creation >= creation || q->dbEntry.Rank > rank);
}

std::optional<Cache::DropPhase> Cache::DroppingHavePendingLockAlready(std::string_view ns) {
  if (droppingNamespaces_.empty()) return std::nullopt;
  auto it = droppingNamespaces_.find(std::string(ns));
  if (it == droppingNamespaces_.end()) return std::nullopt;
  return it->second;
}

void Cache::BeginTempFileHavePendingLockAlready(std::string_view ns) { ++tempFilesInProgress_[std::string(ns)]; }

void Cache::EndTempFileHavePendingLockAlready(std::string_view ns) {
  auto it = tempFilesInProgress_.find(std::string(ns));
  if (it == tempFilesInProgress_.end() || --it->second > 0) return;
  tempFilesInProgress_.erase(it);
  // A drop of the namespace may be waiting for the last one.
  if (!droppingNamespaces_.empty()) keysCv_.SignalAll();
}

bool Cache::NamespaceQuietHavePendingLockAlready(std::string_view ns) {
  if (tempFilesInProgress_.count(std::string(ns)) != 0) return false;
  const std::string prefix = cacheKey(ns, "");
  for (const auto& ck : busyKeys_) {
    if (HasPrefix(ck, prefix)) return false;
  }
  for (const auto& [ck, count] : inflightKeys_) {
    if (HasPrefix(ck, prefix)) return false;
  }
  return true;
}

void Cache::ResettleHavePendingLockAlready(std::string_view ns, std::string_view key, const std::string& ck) {
  const PendingEntry* q = QueuedHavePendingLockAlready(ns, key);
  const bool stands =
      BusyHavePendingLockAlready(ck) || InFlightHavePendingLockAlready(ck) ||
      (q != nullptr && q->action != PendingAction::kAccess) ||
      (!inProgressWriters.empty() && inProgressWriters.count(ItemPaths::inProgressWritersHash(ns, key)) != 0);
  const bool was = !unsettledKeys_.empty() && unsettledKeys_.count(ck) != 0;
  if (stands == was) return;
  if (!stands) {
    unsettledKeys_.erase(ck);
    keyVersions_.Settle(ck);
    return;
  }
  unsettledKeys_.insert(ck);
  // Quick reads see the stripe unsettled from here on; one that recorded
  // its access time before has done so by the time Take has the shard.
  keyVersions_.Unsettle(ck);
  if (auto t = quickAccesses_.Take(ck)) MergeAccessHavePendingLockAlready(ns, key, *t);
}

void Cache::MergeAccessHavePendingLockAlready(std::string_view ns, std::string_view key,
                                              const mtime::Time& accessTime) {
  if (PendingEntry* q = QueuedHavePendingLockAlready(ns, key)) {
    if (q->action != PendingAction::kDelete && q->dbEntry.Access < accessTime) q->dbEntry.Access = accessTime;
    return;
  }
  PendingEntry e;
  e.action = PendingAction::kAccess;
  e.dbEntry.Access = accessTime;
  QueueHavePendingLockAlready(ns, key, e);
}

void Cache::DrainQuickAccessesHavePendingLockAlready() {
  if (quickAccesses_.Count() == 0) return;
  for (const auto& [ck, t] : quickAccesses_.TakeAll()) {
    auto [ns, key] = NamespaceKeyFromCairnCacheKey(ck);
    MergeAccessHavePendingLockAlready(ns, key, t);
  }
}

void Cache::BeginDropHavePendingLockAlready(std::string_view ns) {
  drops_ += (uint64_t{1} << 32) + 1;
  // Access times of the namespace's items would only touch records the
  // drop removes (or a later write's).
  (void)quickAccesses_.TakeAll(cacheKey(ns, ""));
}

void Cache::EndDropHavePendingLockAlready() { drops_ += (uint64_t{1} << 32) - 1; }

// --- Create -----------------------------------------------------------------------

merrors::Result<std::shared_ptr<File>> Cache::Create(std::string_view ns, std::string_view key,
                                                     const mtime::Time& creation_in, const mtime::Time& expiration,
                                                     uint8_t retention, uint8_t rank, int64_t size,
                                                     std::shared_ptr<Hasher> hasher, HasherHashFunc hasherHash,
                                                     uint64_t blobHash) {
  if (cleanedUp_.load()) return merrors::Failf("cache store is closed");
  if (blobHashRequired && blobHash == 0) return merrors::Failf("blob hash is required by configuration");

  if (ns == discardNamespace) {
    if (size < 0) return merrors::Fail(ErrExist);
    auto f = std::make_shared<CacheFile>();
    f->cache = this;
    f->ns = std::string(ns);
    f->key = std::string(key);
    auto fake = std::make_unique<FakeUnderlyingFile>("", size);
    f->tempPath = fake->Name();
    f->underlyingFile = std::move(fake);
    f->isWriter = true;
    f->hasWriter = true;
    f->creation = creation_in;
    f->expiration = expiration;
    f->retention = retention;
    f->rank = rank;
    f->expectedSize = size;
    f->blobHash = blobHash;
    f->blobHashLoaded = true;
    f->state_ = std::make_shared<WriteState>();
    f->state_->expectedSize = size;
    f->state_->blobHash = blobHash;
    return std::shared_ptr<File>(f);
  }

  // Times a record cannot hold are refused before anything is written:
  // stored, they would make the item's record unreadable.
  if (!creation_in.IsZero() && !TimeFitsRecord(creation_in)) {
    return merrors::Failf("creation time {} seconds is out of range", creation_in.Unix());
  }
  if (!expiration.IsZero() && !TimeFitsRecord(expiration)) {
    return merrors::Failf("expiration time {} seconds is out of range", expiration.Unix());
  }
  const mtime::Time creation = !creation_in.IsZero() && creation_in.UnixNano() > 0 ? creation_in : mtime::Now();
  const std::string ck = cacheKey(ns, key);
  // No eviction could ever make room for an item larger than the disk.
  if (size > kReservationStep) {
    if (auto du = diskUsage(dir); du && static_cast<uint64_t>(size) > du->Total) {
      return merrors::Failf("size {} exceeds the disk's total size {}", size, du->Total);
    }
  }

  // A validating write compares its digest with the blob hash the writer
  // has at close (CloseWithBlobHash may set it late).
  std::shared_ptr<std::weak_ptr<WriteState>> validated;
  if (blobHashValidateWrites && blobHash != 0 && !hasher) {
    hasher = NewModifiedXXH64Hasher();
    validated = std::make_shared<std::weak_ptr<WriteState>>();
    hasherHash = [validated]() {
      auto s = validated->lock();
      return BlobHashText(s ? s->blobHash : 0);
    };
  }
  const std::string hash = hasher ? ItemPaths::inProgressWritersHash(ns, key) : std::string();

  const std::string pending_path = paths_.pendingPath(ns, key);
  const std::string temp_dir = mfilepath::Dir(pending_path);
  const std::string temp_prefix = "." + mfilepath::Base(pending_path) + ".";

  std::optional<merrors::Error> last_err;
  const int64_t attempts = std::max<int64_t>(newFileRetryAttempts, 1);
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    // An item is replaced only by one created later with a rank at least
    // as high. The stored record is read without the lock, so it must
    // belong to the same moment as the pending map checked under the lock:
    // no batch may have started or ended in between (batchSeq), and a batch
    // that is committing this very item is waited for. The first look at
    // batchSeq needs no lock: a batch running all along shows as the item
    // being in flight once the lock is held.
    for (;;) {
      const uint64_t seq = batchSeq_.load();
      auto stored = tracking_->cairnEntry(ns, key);
      // A record that does not decode holds nothing to compare: the write
      // replaces it.
      if (!stored && !merrors::Is(stored.error(), ErrUndecodableRecord)) return merrors::Fail(stored.error());
      if (stored && *stored && ((*stored)->Creation >= creation || (*stored)->Rank > rank)) {
        return merrors::Fail(ErrExist);
      }
      msync::MutexLock lock(&pendingLock);
      if (batchSeq_.load() != seq || InFlightHavePendingLockAlready(ck)) {
        while (InFlightHavePendingLockAlready(ck)) keysCv_.Wait(&pendingLock);
        continue;
      }
      if (RefusedHavePendingLockAlready(ns, key, hash, creation, rank)) return merrors::Fail(ErrExist);
      if (hasher && blobHash == 0) {
        // A committed file whose delete is queued is as good as gone.
        const PendingEntry* q = QueuedHavePendingLockAlready(ns, key);
        const bool delete_queued = q != nullptr && q->action == PendingAction::kDelete;
        for (const std::string& p :
             {pending_path, delete_queued ? std::string() : paths_.committedPath(ns, key), paths_.betaPath(ns, key)}) {
          if (!p.empty() && ops_.osStat(p)) return merrors::Fail(ErrExist);
        }
      }
      // A namespace being dropped gets no new temporary file until its
      // directories are gone.
      if (DroppingHavePendingLockAlready(ns) == DropPhase::kDirectories) {
        while (DroppingHavePendingLockAlready(ns) == DropPhase::kDirectories) keysCv_.Wait(&pendingLock);
        continue;
      }
      BeginTempFileHavePendingLockAlready(ns);
      break;
    }

    // The temporary file has a name of its own and its space reservation
    // concerns nobody else: both are made without the lock, which every
    // other call of the store waits for.
    auto tf = ops_.osTempFile(temp_dir, temp_prefix);
    if (!tf) {
      // The directory may be missing; when it cannot be made, the second
      // try reports why.
      (void)ops_.osMkdirAll(temp_dir, kDirMode);
      tf = ops_.osTempFile(temp_dir, temp_prefix);
    }
    // Only the first step of a large item is reserved now, and only where
    // the disk has room for it; the rest as its data arrives (file.h), so
    // that a size that is declared but never written cannot make room by
    // evicting others.
    const int64_t first_step = std::min(size, kReservationStep);
    std::string temp_name;
    merrors::Status reservation;
    int64_t reserved = 0;
    if (tf) {
      temp_name = (*tf)->Name();
      if (first_step > 0 && RoomAhead(first_step)) {
        if (auto* os = dynamic_cast<mio::OsFile*>(tf->get()); os != nullptr) {
          reservation = preallocate(*os, first_step);
          if (reservation) reserved = first_step;
          // No room yet: the writes reserve, and ask for space for, what
          // arrives.
          if (!reservation && IsTransient(reservation.error())) reservation = merrors::Status{};
        }
      }
    }

    std::optional<merrors::Error> failed;
    {
      msync::UniqueLock lock(&pendingLock);
      EndTempFileHavePendingLockAlready(ns);
      if (!tf) return merrors::Fail(tf.error());
      if (!reservation) {
        failed = reservation.error();
      } else if (RefusedHavePendingLockAlready(ns, key, hash, creation, rank)) {
        // Another write got there first meanwhile; the unused file goes
        // (a leftover goes with the pending layer at the next start).
        lock.Unlock();
        (void)(*tf)->Close();
        (void)ops_.osRemove(temp_name);
        return merrors::Fail(ErrExist);
      } else {
        NewFileArgs args;
        args.forWriting = true;
        args.underlyingFile = std::unique_ptr<mio::ReaddirWriteCloser>(std::move(*tf));
        args.tempPath = temp_name;
        args.ns = std::string(ns);
        args.key = std::string(key);
        args.creation = creation;
        args.expiration = expiration;
        args.retention = retention;
        args.rank = rank;
        args.size = size;
        args.reserved = reserved;
        args.hasher = hasher;
        args.hasherHash = hasherHash;
        args.blobHash = blobHash;
        auto h = newFileHavePendingLockAlready(*this, std::move(args));
        if (h) {
          (*h)->state_->pendingPath = pending_path;
          if (validated) *validated = (*h)->state_;
          if (hasher) {
            inProgressWriters[hash] = *h;
            ResettleHavePendingLockAlready(ns, key, ck);
          }
          return std::shared_ptr<File>(*h);
        }
        // The builder has closed the failed handle, which rolled it back.
        failed = h.error();
      }
    }
    // A file whose space cannot be reserved is of no use: dropped with its
    // name.
    if (*tf) (void)(*tf)->Close();
    const merrors::Error err = *failed;
    logger.Error("error establishing new file",
                 {mlog::String("namespace", ns), mlog::String("key", key), mlog::Int("size", size), mlog::Err(err)});
    // Gone already when the handle was rolled back.
    (void)ops_.osRemove(temp_name);
    last_err = err;
    if (size < 0) break;
    // No eviction for a size of which nothing has arrived yet.
    if (attempt + 1 < attempts) std::this_thread::sleep_for(newFileRetryDelay.Chrono());
  }
  return merrors::Fail(*last_err);
}

uint64_t Cache::EvictionRequestFor(int64_t bytes) const {
  if (bytes <= 0) return 0;
  const int64_t cap = std::max(newFileEvictCap, bytes);
  int64_t want = 0;
  if (__builtin_mul_overflow(bytes, newFileEvictMultiplier, &want)) want = INT64_MAX;
  return static_cast<uint64_t>(std::min(want, cap));
}

// --- Open -------------------------------------------------------------------------

merrors::Result<std::shared_ptr<File>> Cache::Open(std::string_view ns, std::string_view key) {
  return open(ns, key, true);
}

merrors::Result<std::shared_ptr<File>> Cache::OpenWithoutUpdatingAccessTime(std::string_view ns, std::string_view key) {
  return open(ns, key, false);
}

merrors::Result<std::shared_ptr<File>> Cache::open(std::string_view ns, std::string_view key, bool updateAccessTime) {
  if (ns == discardNamespace) {
    auto n = ParseSize(key);
    if (!n) return merrors::Fail(n.error());
    if (*n < 0) return merrors::Fail(ErrExist);
    cacheMetrics.Hits->Add(1);
    auto f = std::make_shared<CacheFile>();
    f->cache = this;
    f->ns = std::string(ns);
    f->key = std::string(key);
    f->underlyingFile = std::make_unique<FakeUnderlyingFile>("", *n);
    f->expectedSize = *n;
    return std::shared_ptr<File>(f);
  }
  if (cleanedUp_.load()) return merrors::Failf("cache store is closed");

  // Every reader contends for pendingLock: the digests and paths are worked
  // out before it is taken.
  const std::string ck = cacheKey(ns, key);
  if (auto quick = quickOpen_ ? OpenCommittedQuickly(ns, key, ck, updateAccessTime) : std::nullopt; quick) {
    return std::move(*quick);
  }
  const ItemPaths::Layers layers = paths_.AllLayers(ns, key);
  const std::string writers_hash = ItemPaths::inProgressWritersHash(ns, key);

  // Readers of stored items open files and look up blob hashes without
  // the lock; a batch that moves the key's committed file meanwhile (its
  // version changes) makes them try again, so file and blob hash always
  // belong to one version.
  std::shared_ptr<CacheFile> h;
  std::optional<merrors::Error> last_err;
  bool wait_for_batch = false;  // a read of a key in a running batch that found no file keeping its hash
  for (int round = 0;; ++round) {
    const bool may_retry = round + 1 < kConsistentTries;
    std::optional<OpenedFile> opened;
    uint64_t remembered = 0;
    uint64_t seq = 0;
    bool deleted = false;
    bool in_flight = false;
    {
      msync::MutexLock lock(&pendingLock);
      // The pending layer and the pending map must agree: never look while
      // the key's files are being changed, or its namespace's directories
      // removed.
      while (BusyHavePendingLockAlready(ck) || DroppingHavePendingLockAlready(ns) == DropPhase::kDirectories) {
        keysCv_.Wait(&pendingLock);
      }
      if (auto it = inProgressWriters.find(writers_hash); it != inProgressWriters.end()) {
        CacheFile& writer = *it->second;
        // The writer belongs to this store: its pendingLock is held.
        writer.cache->pendingLock.AssertHeld();
        auto follower = writer.openAgainHavePendingLockAlready();
        if (!follower) {
          // The temporary file is gone when a namespace drop removed it.
          if (merrors::Is(follower.error(), merrors::ErrNotExist)) cacheMetrics.Misses->Add(1);
          return merrors::Fail(follower.error());
        }
        cacheMetrics.Hits->Add(1);
        if (updateAccessTime) updateAccessTimeHavePendingLockAlready(ns, key, mtime::Now());
        return std::shared_ptr<File>(*follower);
      }
      const PendingEntry* queued = QueuedHavePendingLockAlready(ns, key);
      // A running batch deleting the item removes its committed file: the
      // item is gone since its delete was answered.
      const bool deleting = !inflightDeletes_.empty() && inflightDeletes_.count(ck) != 0 &&
                            (queued == nullptr || queued->action != PendingAction::kCommit);
      if (may_retry && !deleting && InFlightHavePendingLockAlready(ck)) {
        // A running batch is moving this item. Its file is renamed from the
        // pending layer to the committed one (or back), so it lies at one
        // of the two paths at every moment, and the file keeps its own
        // blob hash: it is read without waiting for the batch, unless
        // more work on the key is queued behind the batch.
        in_flight = !wait_for_batch && (queued == nullptr || queued->action == PendingAction::kAccess);
        if (!in_flight) {
          while (InFlightHavePendingLockAlready(ck)) keysCv_.Wait(&pendingLock);
          continue;
        }
      }
      // A queued delete has removed every copy but the committed file,
      // which goes together with its record. So has a drop of the
      // namespace that is removing its records: a committed file found
      // then is an older version of an item whose newer one the drop has
      // removed already.
      deleted = deleting || (queued != nullptr && queued->action == PendingAction::kDelete) ||
                DroppingHavePendingLockAlready(ns) == DropPhase::kRecords;
      // Outside a move or a running batch (both waited for above), a file
      // lies at the pending path only while a commit action for it is
      // queued: only then is it worth a look. The pending layer and the
      // pending map change together under the lock.
      seq = keyVersions_.Load(ck);
      if (!in_flight && queued != nullptr && queued->action == PendingAction::kCommit) {
        opened = TryOpen(ops_, layers.pending, last_err);
        // Also in immediate mode, where a queued write is one a failed
        // commit left for the worker to retry.
        if (opened) remembered = queued->dbEntry.BlobHash;
      }
    }
    if (in_flight) {
      if (auto got = OpenInFlight(ns, key, layers, updateAccessTime)) return std::move(*got);
      wait_for_batch = true;
      continue;
    }
    const bool from_pending = opened.has_value();
    if (!from_pending) {
      if (deleted) {
        last_err = merrors::Error::Os("open", layers.committed, ENOENT);
      } else {
        opened = TryOpen(ops_, layers.committed, last_err);
      }
      if (!opened) opened = TryOpen(ops_, layers.beta, last_err);
      if (!opened) {
        if (merrors::Is(*last_err, merrors::ErrNotExist)) cacheMetrics.Misses->Add(1);
        return merrors::Fail(*last_err);
      }
    }

    // A reader's handle shares nothing: it is built, and its blob hash
    // looked up (a read transaction), without the lock.
    h = ReaderOf(*this, ns, key, std::move(*opened), remembered);
    if (!from_pending) (void)h->LoadBlobHashKeptWithFile();
    auto bh = h->BlobHash();
    if (!bh) {
      // A reader: nothing is lost by the close.
      (void)h->Close();
      return merrors::Fail(bh.error());
    }
    bool changed = false;
    {
      msync::MutexLock lock(&pendingLock);
      changed = !from_pending && may_retry && keyVersions_.Load(ck) != seq;
      if (!changed && (!blobHashRequired || *bh != 0)) {
        cacheMetrics.Hits->Add(1);
        if (updateAccessTime) updateAccessTimeHavePendingLockAlready(ns, key, mtime::Now());
        return std::shared_ptr<File>(h);
      }
    }
    if (!changed) break;
    // A reader, like the closes below: nothing is lost by the close.
    (void)h->Close();
  }
  // An item without the required blob hash is of no use to anyone.
  (void)h->Close();
  std::weak_ptr<Cache> self = weak_from_this();
  const std::string n(ns);
  const std::string k(key);
  auto remove = [self, n, k]() {
    if (auto c = self.lock()) {
      if (auto st = c->Delete(n, k, 255); !st) {
        c->logger.Warn("cannot delete an item without the required blob hash",
                       {mlog::String("namespace", n), mlog::String("key", k), mlog::Err(st.error())});
      }
    }
  };
  if (auto started = msync::StartDetachedThread(remove); !started) {
    // No thread to spare: the delete runs here instead.
    remove();
  }
  return merrors::Fail(ErrNotExist);
}

std::optional<std::shared_ptr<File>> Cache::OpenInFlight(std::string_view ns, std::string_view key,
                                                         const ItemPaths::Layers& layers, bool updateAccessTime) {
  std::optional<merrors::Error> ignored;
  std::optional<OpenedFile> opened = TryOpen(ops_, layers.pending, ignored);
  if (!opened) opened = TryOpen(ops_, layers.committed, ignored);
  if (!opened) return std::nullopt;
  std::shared_ptr<CacheFile> h = ReaderOf(*this, ns, key, std::move(*opened));
  // Only a file that keeps its blob hash belongs to one version by itself.
  if (!h->LoadBlobHashKeptWithFile() || (blobHashRequired && h->blobHash == 0)) {
    // A reader: nothing is lost by the close.
    (void)h->Close();
    return std::nullopt;
  }
  const mtime::Time now = updateAccessTime && !noAccessTimes ? mtime::Now() : mtime::Time();
  msync::MutexLock lock(&pendingLock);
  cacheMetrics.Hits->Add(1);
  if (updateAccessTime) updateAccessTimeHavePendingLockAlready(ns, key, now);
  return std::shared_ptr<File>(h);
}

std::optional<std::shared_ptr<File>> Cache::OpenCommittedQuickly(std::string_view ns, std::string_view key,
                                                                 const std::string& ck, bool updateAccessTime) {
  // Seen before the file is opened: anything that stands in front of the
  // committed file of this key (or of a key of its stripe), or a namespace
  // drop, that starts or ends between here and the check below changes
  // them. Batches of other keys and queued access times leave them alone.
  const KeyVersions::Seen seen = keyVersions_.See(ck);
  const uint64_t drops = drops_.load();
  if (!seen.settled || (drops & 0xffffffffu) != 0) return std::nullopt;
  std::optional<OpenedFile> opened = OpenCommittedItem(ops_, paths_, keptDirsOwner_, ns, key);
  if (!opened) return std::nullopt;
  std::shared_ptr<CacheFile> h = ReaderOf(*this, ns, key, std::move(*opened));
  // The blob hash kept with the file, or else read at this version before,
  // spares a read transaction.
  const bool with_file = h->LoadBlobHashKeptWithFile();
  const std::optional<uint64_t> kept = with_file ? std::nullopt : recentBlobHashes_.Find(ck, seen.version);
  if (kept) {
    h->blobHash = *kept;
    h->blobHashLoaded = true;
  }
  auto bh = h->BlobHash();
  if (bh && (!blobHashRequired || *bh != 0)) {
    auto unchanged = [&] { return keyVersions_.Unchanged(ck, seen) && drops_.load() == drops; };
    const bool record = updateAccessTime && !noAccessTimes;
    bool settled = false;
    if (record && maxPending < 1) {
      // Immediate mode writes the access time at once, under the lock.
      const mtime::Time now = mtime::Now();
      msync::MutexLock lock(&pendingLock);
      settled = unchanged();
      if (settled) updateAccessTimeHavePendingLockAlready(ns, key, now);
    } else {
      int64_t held = 0;
      settled = quickAccesses_.RecordIf(ck, record ? std::optional<mtime::Time>(mtime::Now()) : std::nullopt, unchanged,
                                        &held);
      // Enough pairs have gathered by themselves: the worker commits (with
      // queued writes and deletes, the next of them tells it).
      if (held == maxPending) worker_->SignalCommitPending();
    }
    if (settled) {
      cacheMetrics.Hits->Add(1);
      // File and blob hash belong to the version still current: the hash
      // holds until the key's version changes.
      if (!kept && !with_file) recentBlobHashes_.Keep(ck, seen.version, *bh);
      return std::shared_ptr<File>(h);
    }
  }
  // A reader: nothing is lost by the close.
  (void)h->Close();
  return std::nullopt;
}

void Cache::updateAccessTimeHavePendingLockAlready(std::string_view ns, std::string_view key,
                                                   const mtime::Time& accessTime) {
  if (noAccessTimes) return;
  if (maxPending < 1) {
    PendingEntry e;
    e.action = PendingAction::kAccess;
    e.dbEntry.Access = accessTime;
    ApplyNowHavePendingLockAlready(ns, key, e);
    return;
  }
  MergeAccessHavePendingLockAlready(ns, key, accessTime);
}

// --- The end of a write -------------------------------------------------------

namespace {

// Drops the in-progress entry of this write only (not one of a later write
// of the same item).
void ForgetWriter(std::unordered_map<std::string, std::shared_ptr<CacheFile>>& writers, std::string_view ns,
                  std::string_view key, const CacheFile& writer) {
  if (writers.empty()) return;  // no digest to work out
  const std::string hash = ItemPaths::inProgressWritersHash(ns, key);
  if (auto it = writers.find(hash); it != writers.end() && it->second->SameWrite(writer)) writers.erase(it);
}

}  // namespace

merrors::Status Cache::commitHavePendingLockAlready(std::string_view ns, std::string_view key, CacheFile& writer) {
  WriteState& s = *writer.state_;
  PendingEntry entry;
  entry.action = PendingAction::kCommit;
  entry.dbEntry.Creation = s.creation;
  entry.dbEntry.Expiration = s.expiration;
  entry.dbEntry.Access = mtime::Now();
  entry.dbEntry.Retention = s.retention;
  entry.dbEntry.Rank = s.rank;
  entry.dbEntry.Size = s.written.load();
  entry.dbEntry.BlobHash = s.blobHash;
  const std::string ck = cacheKey(ns, key);
  // The follower-visible entry goes first, whatever happens next.
  ForgetWriter(inProgressWriters, ns, key, writer);
  ResettleHavePendingLockAlready(ns, key, ck);

  // Worked out by Create, before the lock.
  const std::string pending_path = s.pendingPath.empty() ? paths_.pendingPath(ns, key) : s.pendingPath;
  const bool immediate = maxPending < 1;
  // A put is answered only while the backlog of answered ones not yet
  // committed is within its bounds; otherwise it waits for the commits (and
  // is refused when they stop moving).
  if (!immediate) {
    if (auto room = WaitForBacklogHavePendingLockAlready(); !room) {
      logger.Error("put refused", {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(room.error())});
      // Nothing refers to the temporary file any more; a leftover goes
      // with the pending layer at the next start.
      (void)ops_.osRemove(s.tempPath);
      return room;
    }
    ++backlogReserved_;
  }
  // Every return below holds pendingLock again.
  cleanup::Cleanup unreserve([&]() SPEDRA_NO_THREAD_SAFETY_ANALYSIS {
    if (!immediate) --backlogReserved_;
  });
  // Nothing else may work on this key's pending file meanwhile: a move or
  // a delete of it, a batch moving it (which a new file must not replace
  // before it has finished), a drop removing its namespace's directories;
  // in immediate mode neither may a drop of its namespace's records, which
  // the commit would race. The lock is let go while waiting.
  for (;;) {
    const std::optional<DropPhase> drop = DroppingHavePendingLockAlready(ns);
    if (!BusyHavePendingLockAlready(ck) && !InFlightHavePendingLockAlready(ck) && drop != DropPhase::kDirectories &&
        !(immediate && drop)) {
      break;
    }
    keysCv_.Wait(&pendingLock);
  }
  auto move_into_pending = [&]() -> merrors::Status {
    auto mv = ops_.osRename(s.tempPath, pending_path);
    if (!mv) {
      logger.Error("error moving into pending",
                   {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(mv.error())});
      // The write is lost either way; a temporary file left behind goes
      // with the pending layer at the next start.
      (void)ops_.osRemove(s.tempPath);
    }
    return mv;
  };

  if (immediate) {
    if (auto mv = move_into_pending(); !mv) return mv;
    // Unsettled while the action moves the committed file and changes the
    // record: quick reads give way to it.
    keyVersions_.Unsettle(ck);
    ++batchSeq_;
    ApplyNowHavePendingLockAlready(ns, key, entry);
    keyVersions_.Settle(ck);
    ++batchSeq_;
    return {};
  }

  const PendingEntry* queued = QueuedHavePendingLockAlready(ns, key);
  // A queued write of higher rank, or created as late or later, wins.
  if (queued != nullptr && queued->action == PendingAction::kCommit &&
      (queued->dbEntry.Rank > s.rank || queued->dbEntry.Creation >= s.creation)) {
    // Nothing refers to the temporary file any more; a leftover goes with
    // the pending layer at the next start.
    (void)ops_.osRemove(s.tempPath);
    return {};
  }
  // The rename of the writer's own file runs without the lock (it can
  // stall behind a batch's sync). Everything that could look at or
  // replace the path, a batch included, waits for the busy key meanwhile;
  // a queued action of the key stays as it is until the move is done.
  busyKeys_.insert(ck);
  ResettleHavePendingLockAlready(ns, key, ck);
  pendingLock.Unlock();
  auto mv = move_into_pending();
  pendingLock.Lock();
  busyKeys_.erase(ck);
  keysCv_.SignalAll();
  if (mv) QueueHavePendingLockAlready(ns, key, entry);
  ResettleHavePendingLockAlready(ns, key, ck);
  return mv;
}

void Cache::rollbackHavePendingLockAlready(std::string_view ns, std::string_view key, CacheFile& writer) {
  // Gone already when a namespace drop removed it.
  (void)ops_.osRemove(writer.state_->tempPath);
  ForgetWriter(inProgressWriters, ns, key, writer);
  ResettleHavePendingLockAlready(ns, key, cacheKey(ns, key));
}

// --- Delete -----------------------------------------------------------------------

merrors::Status Cache::Delete(std::string_view ns, std::string_view key, uint8_t rank) {
  if (ns == discardNamespace) return {};
  if (cleanedUp_.load()) return merrors::Failf("cache store is closed");
  const std::string ck = cacheKey(ns, key);
  PendingEntry e;
  e.action = PendingAction::kDelete;
  e.dbEntry.Rank = rank;
  msync::UniqueLock lock(&pendingLock);
  // A delete never removes a file that a running batch is moving, that a
  // finished write is moving in or that another delete is removing, nor
  // one in a directory that a namespace drop is removing.
  while (BusyHavePendingLockAlready(ck) || InFlightHavePendingLockAlready(ck) ||
         DroppingHavePendingLockAlready(ns) == DropPhase::kDirectories) {
    keysCv_.Wait(&pendingLock);
  }
  if (maxPending < 1) {
    keyVersions_.Unsettle(ck);
    ++batchSeq_;
    ApplyNowHavePendingLockAlready(ns, key, e);
    keyVersions_.Settle(ck);
    ++batchSeq_;
    return {};
  }
  if (const PendingEntry* q = QueuedHavePendingLockAlready(ns, key);
      q != nullptr && q->action == PendingAction::kCommit && q->dbEntry.Rank > rank) {
    return merrors::Fail(ErrExist);
  }

  // The record is looked up and the files removed without the lock; the
  // busy key keeps every other call (and the next batch) off this key.
  busyKeys_.insert(ck);
  ResettleHavePendingLockAlready(ns, key, ck);
  lock.Unlock();
  merrors::Status done = [&]() -> merrors::Status {
    // A delete the batch would refuse removes nothing now either.
    auto stored = tracking_->cairnEntry(ns, key);
    // A record that does not decode holds no rank: the batch removes it.
    if (!stored && !merrors::Is(stored.error(), ErrUndecodableRecord)) return merrors::Fail(stored.error());
    if (stored && *stored && (*stored)->Rank > rank) return merrors::Fail(ErrExist);
    // The committed file goes with its record in the batch (so no record is
    // left without its file); until then reads treat the item as gone.
    for (const std::string& p : {paths_.betaPath(ns, key), paths_.pendingPath(ns, key)}) {
      if (auto rm = ops_.osRemove(p); !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) return rm;
    }
    return {};
  }();
  lock.Lock();
  busyKeys_.erase(ck);
  keysCv_.SignalAll();
  if (done) QueueHavePendingLockAlready(ns, key, e);
  ResettleHavePendingLockAlready(ns, key, ck);
  return done;
}

merrors::Status Cache::DeleteNamespace(std::string_view ns) {
  if (ns == discardNamespace) return {};
  if (cleanedUp_.load()) return merrors::Failf("cache store is closed");
  const std::string ns_s(ns);
  msync::UniqueLock lock(&pendingLock);
  // One drop of a namespace at a time.
  while (droppingNamespaces_.count(ns_s) != 0) keysCv_.Wait(&pendingLock);
  // From here on no temporary file is made in the namespace, no file of it
  // moves into its pending directory and no batch takes its entries; the
  // ones under way are waited for.
  droppingNamespaces_[ns_s] = DropPhase::kDirectories;
  BeginDropHavePendingLockAlready(ns);
  while (!NamespaceQuietHavePendingLockAlready(ns)) keysCv_.Wait(&pendingLock);
  lock.Unlock();

  merrors::Status removed = [&]() -> merrors::Status {
    if (auto st = ops_.osRemoveAll(paths_.NamespaceDir(kPendingLayer, ns)); !st) return st;
    return ops_.osRemoveAll(paths_.NamespaceDir(kBetaLayer, ns));
  }();
  lock.Lock();
  if (!removed) {
    droppingNamespaces_.erase(ns_s);
    EndDropHavePendingLockAlready();
    keysCv_.SignalAll();
    return removed;
  }
  if (auto it = pending.find(ns_s); it != pending.end()) {
    pendingCount -= static_cast<int64_t>(it->second.size());
    std::vector<std::string> gone;
    for (const auto& [key, entry] : it->second) gone.push_back(cacheKey(ns, key));
    for (const auto& ck : gone) pendingOrder_.Removed(ck);
    pending.erase(it);
    if (!carriedKeys_.empty()) UncarryHavePendingLockAlready(gone);
    for (const auto& ck : gone) ResettleHavePendingLockAlready(ns, NamespaceKeyFromCairnCacheKey(ck).second, ck);
  }
  // New writes of the namespace may start again; their entries stay out of
  // batches until its records are gone, so that none is committed between
  // the drop's batches or lands after its creation index is deleted.
  droppingNamespaces_[ns_s] = DropPhase::kRecords;
  keysCv_.SignalAll();
  lock.Unlock();

  merrors::Status dropped = tracking_->cairnDeleteNamespace(ns);
  lock.Lock();
  droppingNamespaces_.erase(ns_s);
  EndDropHavePendingLockAlready();
  keysCv_.SignalAll();
  // Entries kept out of batches meanwhile may have gathered enough.
  if (pendingCount >= maxPending) worker_->SignalCommitPending();
  return dropped;
}

}  // namespace spedra::mcache
