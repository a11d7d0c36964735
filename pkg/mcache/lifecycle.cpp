// The item operations of the cache store: Create, Open, Delete,
// DeleteNamespace, and the commit, rollback and access-time steps that
// the item handles and readers run under pendingLock.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/file.h"
#include "pkg/mio/md5.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"

namespace spedra::mcache {

namespace {

constexpr uint32_t kDirMode = 0775;

pendingMap oneEntry(std::string_view ns, std::string_view key, pendingEntry entry) {
  pendingMap m;
  m[std::string(ns)][std::string(key)] = std::move(entry);
  return m;
}

// Go's strconv.ParseInt(key, 10, 64) errors.
merrors::Result<int64_t> parseSize(std::string_view text) {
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

}  // namespace

std::string Cache::inProgressWritersHash(std::string_view ns, std::string_view key) {
  return mio::MD5String(cacheKey(ns, key));
}

merrors::Result<std::shared_ptr<File>> Cache::Create(std::string_view ns, std::string_view key,
                                                     const mtime::Time& creation_in, const mtime::Time& expiration,
                                                     uint8_t retention, uint8_t rank, int64_t size,
                                                     std::shared_ptr<Hasher> hasher, HasherHashFunc hasherHash,
                                                     uint64_t blobHash) {
  if (cleanedUp.load()) return merrors::Failf("cache store is closed");
  if (blobHashRequired && blobHash == 0) return merrors::Failf("blob hash is required by configuration");

  if (ns == discardNamespace) {
    if (size < 0) return merrors::Fail(ErrExist);
    auto f = std::make_shared<file>();
    f->cache = this;
    f->ns = std::string(ns);
    f->key = std::string(key);
    auto fake = std::make_unique<fakeUnderlyingFile>("", size);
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
    f->state = std::make_shared<writeState>();
    f->state->expectedSize = size;
    f->state->blobHash = blobHash;
    return std::shared_ptr<File>(f);
  }

  const mtime::Time creation = creation_in.UnixNano() > 0 ? creation_in : mtime::Now();

  const std::string ck = cacheKey(ns, key);

  // A validating write compares its digest with the blob hash the writer
  // has at close (CloseWithBlobHash may set it late).
  std::shared_ptr<std::weak_ptr<writeState>> validated;
  if (blobHashValidateWrites && blobHash != 0 && !hasher) {
    hasher = NewModifiedXXH64Hasher();
    validated = std::make_shared<std::weak_ptr<writeState>>();
    hasherHash = [validated]() {
      auto s = validated->lock();
      return BlobHashText(s ? s->blobHash : 0);
    };
  }
  const std::string hash = hasher ? inProgressWritersHash(ns, key) : std::string();

  const std::string pending_path = pendingPath(ns, key);
  const std::string temp_dir = mfilepath::Dir(pending_path);
  const std::string temp_prefix = "." + mfilepath::Base(pending_path) + ".";

  // Whether the item is being written, or a queued write keeps it; with
  // the lock held.
  auto refused = [&]() -> bool {
    if (hasher && inProgressWriters.count(hash) != 0) return true;
    if (auto nit = pending.find(std::string(ns)); nit != pending.end()) {
      if (auto kit = nit->second.find(std::string(key)); kit != nit->second.end()) {
        const pendingEntry& q = kit->second;
        if (q.action == pendingAction::kCommit && (q.dbEntry.Creation >= creation || q.dbEntry.Rank > rank)) {
          return true;
        }
      }
    }
    return false;
  };

  // The lock is held for the checks and the registration, not while the
  // temporary file is made and its space reserved, and not while waiting
  // between attempts.
  std::unique_lock lock(pendingLock, std::defer_lock);
  std::optional<merrors::Error> last_err;
  // An item is replaced only by one created later with a rank at least as
  // high. The stored record is read without the lock, so it must belong to
  // the same moment as the pending map checked under the lock: no batch
  // may have started or ended in between (batchSeq), and a batch that is
  // committing this very item is waited for. Returns with the lock held.
  // The first look at batchSeq needs no lock: a batch running all along
  // shows as the item being in flight once the lock is held.
  auto lock_and_check_stored = [&]() -> merrors::Status {
    for (;;) {
      const uint64_t seq = batchSeq.load();
      auto stored = cairnEntry(ns, key);
      if (!stored) return merrors::Fail(stored.error());
      if (*stored && ((*stored)->Creation >= creation || (*stored)->Rank > rank)) return merrors::Fail(ErrExist);
      lock.lock();
      const bool in_flight = inflightKeys.count(ck) != 0;
      if (batchSeq.load() == seq && !in_flight) return {};
      lock.unlock();
      if (in_flight) std::lock_guard wait(batchLock);
    }
  };

  for (int64_t attempt = 0; attempt < std::max<int64_t>(newFileRetryAttempts, 1); ++attempt) {
    if (auto st = lock_and_check_stored(); !st) return merrors::Fail(st.error());
    if (refused()) return merrors::Fail(ErrExist);
    if (hasher && blobHash == 0) {
      // A committed file whose delete is queued is as good as gone.
      bool delete_queued = false;
      if (auto nit = pending.find(std::string(ns)); nit != pending.end()) {
        if (auto kit = nit->second.find(std::string(key)); kit != nit->second.end()) {
          delete_queued = kit->second.action == pendingAction::kDelete;
        }
      }
      for (const std::string& p :
           {pending_path, delete_queued ? std::string() : committedPath(ns, key), betaPath(ns, key)}) {
        if (!p.empty() && osStat(p)) return merrors::Fail(ErrExist);
      }
    }

    // The temporary file has a name of its own and its space reservation
    // concerns nobody else: both are made without the lock, which every
    // other call of the store waits for.
    lock.unlock();
    auto tf = [&] {
      std::shared_lock files(tempFilesLock);
      auto made = osTempFile(temp_dir, temp_prefix);
      if (!made) {
        (void)osMkdirAll(temp_dir, kDirMode);
        made = osTempFile(temp_dir, temp_prefix);
      }
      return made;
    }();
    if (!tf) return merrors::Fail(tf.error());
    const std::string temp_name = (*tf)->Name();
    int64_t reserved = 0;
    merrors::Status reservation;
    if (size > 0) {
      if (auto* os = dynamic_cast<mio::OsFile*>(tf->get()); os != nullptr) {
        reservation = preallocate(*os, size);
        if (reservation) reserved = size;
      }
    }
    std::optional<merrors::Error> failed;
    if (reservation) {
      lock.lock();
      if (refused()) {
        // Another write got there first meanwhile.
        lock.unlock();
        (void)(*tf)->Close();
        (void)osRemove(temp_name);
        return merrors::Fail(ErrExist);
      }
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
        (*h)->state->pendingPath = pending_path;
        if (validated) *validated = (*h)->state;
        if (hasher) inProgressWriters[hash] = *h;
        return std::shared_ptr<File>(*h);
      }
      // The builder has closed the failed handle, which rolled it back.
      failed = h.error();
      lock.unlock();
    } else {
      failed = reservation.error();
      (void)(*tf)->Close();
    }
    const merrors::Error err = *failed;
    logger.Error("error establishing new file",
                 {mlog::String("namespace", ns), mlog::String("key", key), mlog::Int("size", size), mlog::Err(err)});
    (void)osRemove(temp_name);
    last_err = err;
    if (size < 0) break;
    const int64_t cap = std::max(newFileEvictCap, size);
    int64_t want = 0;
    if (__builtin_mul_overflow(size, newFileEvictMultiplier, &want)) want = INT64_MAX;
    requestEviction(static_cast<uint64_t>(std::min(want, cap)));
    if (attempt + 1 < newFileRetryAttempts) std::this_thread::sleep_for(newFileRetryDelay.Chrono());
  }
  return merrors::Fail(*last_err);
}

merrors::Result<std::shared_ptr<File>> Cache::Open(std::string_view ns, std::string_view key) {
  return open(ns, key, true);
}

merrors::Result<std::shared_ptr<File>> Cache::OpenWithoutUpdatingAccessTime(std::string_view ns, std::string_view key) {
  return open(ns, key, false);
}

merrors::Result<std::shared_ptr<File>> Cache::open(std::string_view ns, std::string_view key, bool updateAccessTime) {
  if (ns == discardNamespace) {
    auto n = parseSize(key);
    if (!n) return merrors::Fail(n.error());
    if (*n < 0) return merrors::Fail(ErrExist);
    cacheMetrics.Hits->Add(1);
    auto f = std::make_shared<file>();
    f->cache = this;
    f->ns = std::string(ns);
    f->key = std::string(key);
    f->underlyingFile = std::make_unique<fakeUnderlyingFile>("", *n);
    f->expectedSize = *n;
    return std::shared_ptr<File>(f);
  }
  if (cleanedUp.load()) return merrors::Failf("cache store is closed");

  // Every reader contends for pendingLock: the digests and paths are worked
  // out before it is taken.
  const std::string ck = cacheKey(ns, key);
  const std::string writers_hash = mio::MD5String(ck);
  std::vector<std::string> segs = pathSegsForPendingLayer(ns, key);
  const std::string pending_path = joinSegs(segs);
  segs[1] = "cachedb";
  const std::string committed_path = joinSegs(segs);
  segs[1] = "cache";
  const std::string beta_path = joinSegs(segs);

  std::unique_lock lock(pendingLock);
  waitNotMoving(lock, ck);
  if (auto it = inProgressWriters.find(writers_hash); it != inProgressWriters.end()) {
    auto follower = it->second->openAgainHavePendingLockAlready();
    if (!follower) {
      // The temporary file is gone when a namespace drop removed it.
      if (merrors::Is(follower.error(), merrors::ErrNotExist)) cacheMetrics.Misses->Add(1);
      return merrors::Fail(follower.error());
    }
    cacheMetrics.Hits->Add(1);
    if (updateAccessTime) updateAccessTimeHavePendingLockAlready(ns, key, mtime::Now());
    return std::shared_ptr<File>(*follower);
  }

  // Readers of stored items open files and look up blob hashes without
  // the lock; a batch that moves committed files meanwhile (batchSeq
  // changes) makes them try again, so file and blob hash always belong to
  // one version.
  constexpr int kConsistentTries = 10;
  std::shared_ptr<file> h;
  std::optional<merrors::Error> last_err;
  for (int round = 0;; ++round) {
    // The pending layer and the pending map must agree: never look while a
    // finished write of this key is being moved in.
    waitNotMoving(lock, ck);
    const bool may_retry = round + 1 < kConsistentTries;
    if (may_retry && inflightKeys.count(ck) != 0) {
      // A running batch is moving this item: wait for it.
      lock.unlock();
      { std::lock_guard wait(batchLock); }
      lock.lock();
      continue;
    }
    const pendingEntry* queued = nullptr;
    if (auto nit = pending.find(std::string(ns)); nit != pending.end()) {
      if (auto kit = nit->second.find(std::string(key)); kit != nit->second.end()) queued = &kit->second;
    }
    // A queued delete has removed every copy but the committed file, which
    // goes together with its record.
    const bool deleted = queued != nullptr && queued->action == pendingAction::kDelete;
    // Outside a move (waited for above) and a running batch (likewise), a
    // file lies at the pending path only while a commit action for it is
    // queued: only then is it worth a look.
    const bool queued_write = queued != nullptr && queued->action == pendingAction::kCommit;

    // Opens one layer's file with the size of the file actually opened
    // (a rename may have replaced the path since).
    auto try_open =
        [&](const std::string& path) -> std::optional<std::pair<std::unique_ptr<mio::ReaddirWriteCloser>, int64_t>> {
      auto f = osOpen(path);
      if (!f) {
        last_err = f.error();
        return std::nullopt;
      }
      merrors::Result<mio::FileInfo> info = [&]() -> merrors::Result<mio::FileInfo> {
        if (auto* os = dynamic_cast<mio::OsFile*>(f->get()); os != nullptr) return os->Stat();
        return osStat(path);
      }();
      if (!info) {
        (void)(*f)->Close();
        last_err = info.error();
        return std::nullopt;
      }
      return std::pair{std::move(*f), info->size};
    };

    // The pending layer and the pending map change together under the lock.
    uint64_t remembered = 0;
    const uint64_t seq = batchSeq;
    std::optional<std::pair<std::unique_ptr<mio::ReaddirWriteCloser>, int64_t>> opened;
    if (queued_write) opened = try_open(pending_path);
    const bool from_pending = opened.has_value();
    if (from_pending) {
      if (maxPending >= 1) remembered = queued->dbEntry.BlobHash;
    } else {
      lock.unlock();
      if (deleted) {
        last_err = merrors::Error::Os("open", committed_path, ENOENT);
      } else {
        opened = try_open(committed_path);
      }
      if (!opened) opened = try_open(beta_path);
      if (!opened) {
        if (merrors::Is(*last_err, merrors::ErrNotExist)) cacheMetrics.Misses->Add(1);
        return merrors::Fail(*last_err);
      }
    }

    // A reader's handle shares nothing: it is built, and its blob hash
    // looked up (a read transaction), without the lock.
    if (from_pending) lock.unlock();
    NewFileArgs args;
    args.forWriting = false;
    args.underlyingFile = std::move(opened->first);
    args.ns = std::string(ns);
    args.key = std::string(key);
    args.size = opened->second;
    args.blobHash = remembered;
    auto built = newFileHavePendingLockAlready(*this, std::move(args));
    if (!built) return merrors::Fail(built.error());
    h = *built;
    auto bh = h->BlobHash();
    if (!bh) {
      (void)h->Close();
      return merrors::Fail(bh.error());
    }
    lock.lock();
    if (!from_pending && may_retry && batchSeq != seq) {
      (void)h->Close();
      continue;
    }
    if (!blobHashRequired || *bh != 0) {
      cacheMetrics.Hits->Add(1);
      if (updateAccessTime) updateAccessTimeHavePendingLockAlready(ns, key, mtime::Now());
      return std::shared_ptr<File>(h);
    }
    lock.unlock();
    break;
  }
  // An item without the required blob hash is of no use to anyone.
  (void)h->Close();
  std::weak_ptr<Cache> self = weak_from_this();
  std::thread([self, n = std::string(ns), k = std::string(key)]() {
    if (auto c = self.lock()) (void)c->Delete(n, k, 255);
  }).detach();
  return merrors::Fail(ErrNotExist);
}

void Cache::updateAccessTimeHavePendingLockAlready(std::string_view ns, std::string_view key,
                                                   const mtime::Time& accessTime) {
  if (noAccessTimes) return;
  if (maxPending < 1) {
    pendingEntry e;
    e.action = pendingAction::kAccess;
    e.dbEntry.Access = accessTime;
    cairnCommitPending(oneEntry(ns, key, std::move(e)));
    return;
  }
  auto& keys = pending[std::string(ns)];
  if (auto it = keys.find(std::string(key)); it != keys.end()) {
    if (it->second.action != pendingAction::kDelete) it->second.dbEntry.Access = accessTime;
    return;
  }
  pendingEntry e;
  e.action = pendingAction::kAccess;
  e.dbEntry.Access = accessTime;
  keys.emplace(std::string(key), std::move(e));
  ++pendingCount;
  if (pendingCount >= maxPending) signalCommitPending();
}

namespace {

// Drops the in-progress entry of this write only (not one of a later write
// of the same item).
void forgetWriter(std::unordered_map<std::string, std::shared_ptr<file>>& writers, std::string_view ns,
                  std::string_view key, const file& writer) {
  if (writers.empty()) return;  // no digest to work out
  const std::string hash = Cache::inProgressWritersHash(ns, key);
  if (auto it = writers.find(hash); it != writers.end() && it->second->state == writer.state) writers.erase(it);
}

}  // namespace

merrors::Status Cache::commitHavePendingLockAlready(std::string_view ns, std::string_view key, file& writer) {
  writeState& s = *writer.state;
  pendingEntry entry;
  entry.action = pendingAction::kCommit;
  entry.dbEntry.Creation = s.creation;
  entry.dbEntry.Expiration = s.expiration;
  entry.dbEntry.Access = mtime::Now();
  entry.dbEntry.Retention = s.retention;
  entry.dbEntry.Rank = s.rank;
  entry.dbEntry.Size = s.written.load();
  entry.dbEntry.BlobHash = s.blobHash;
  // The follower-visible entry goes first, whatever happens next.
  forgetWriter(inProgressWriters, ns, key, writer);

  // Worked out by Create, before the lock.
  const std::string pending_path = s.pendingPath.empty() ? pendingPath(ns, key) : s.pendingPath;
  const std::string ck = cacheKey(ns, key);
  // The caller holds pendingLock; it may be released below while waiting
  // or moving, and is held again on return.
  std::unique_lock<std::mutex> held(pendingLock, std::adopt_lock);
  struct KeepHeld {
    std::unique_lock<std::mutex>& l;
    ~KeepHeld() { (void)l.release(); }
  } keep_held{held};
  waitNotMoving(held, ck);
  // A running batch may be moving this item's pending file: the new one
  // must not take its place before that batch has finished.
  if (inflightKeys.count(ck) != 0) std::lock_guard wait(batchLock);
  auto move_into_pending = [&]() -> merrors::Status {
    auto mv = osRename(s.tempPath, pending_path);
    if (!mv) {
      logger.Error("error moving into pending",
                   {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(mv.error())});
      (void)osRemove(s.tempPath);
    }
    return mv;
  };

  if (maxPending < 1) {
    if (auto mv = move_into_pending(); !mv) return mv;
    ++batchSeq;
    cairnCommitPending(oneEntry(ns, key, std::move(entry)));
    ++batchSeq;
    return {};
  }

  const std::string ns_s(ns);
  const std::string key_s(key);
  auto find_queued = [&]() -> pendingEntry* {
    if (auto nit = pending.find(ns_s); nit != pending.end()) {
      if (auto kit = nit->second.find(key_s); kit != nit->second.end()) return &kit->second;
    }
    return nullptr;
  };
  pendingEntry* queued = find_queued();
  // A queued write of higher rank, or created as late or later, wins.
  if (queued != nullptr && queued->action == pendingAction::kCommit &&
      (queued->dbEntry.Rank > s.rank || queued->dbEntry.Creation >= s.creation)) {
    (void)osRemove(s.tempPath);
    return {};
  }
  if (queued == nullptr && inflightKeys.count(ck) == 0) {
    // A fresh item: nothing in the pending layer or a batch refers to this
    // path, so the rename of the writer's own file runs without the lock
    // (it can stall behind a batch's sync). Everything that could look at
    // or replace the path waits for the key meanwhile.
    movingKeys.insert(ck);
    held.unlock();
    auto mv = move_into_pending();
    held.lock();
    movingKeys.erase(ck);
    movedCv.notify_all();
    if (!mv) return mv;
    queued = find_queued();
  } else if (auto mv = move_into_pending(); !mv) {
    return mv;
  }
  if (queued != nullptr) {
    *queued = std::move(entry);
  } else {
    pending[ns_s][key_s] = std::move(entry);
    ++pendingCount;
  }
  if (pendingCount >= maxPending) signalCommitPending();
  return {};
}

void Cache::waitNotMoving(std::unique_lock<std::mutex>& lock, const std::string& ck) {
  movedCv.wait(lock, [&] { return movingKeys.count(ck) == 0; });
}

void Cache::rollbackHavePendingLockAlready(std::string_view ns, std::string_view key, file& writer) {
  (void)osRemove(writer.state->tempPath);
  forgetWriter(inProgressWriters, ns, key, writer);
}

merrors::Status Cache::Delete(std::string_view ns, std::string_view key, uint8_t rank) {
  if (ns == discardNamespace) return {};
  if (cleanedUp.load()) return merrors::Failf("cache store is closed");
  std::unique_lock lock(pendingLock);
  waitNotMoving(lock, cacheKey(ns, key));
  std::lock_guard batch(batchLock);
  if (maxPending < 1) {
    pendingEntry e;
    e.action = pendingAction::kDelete;
    e.dbEntry.Rank = rank;
    ++batchSeq;
    cairnCommitPending(oneEntry(ns, key, std::move(e)));
    ++batchSeq;
    return {};
  }
  const std::string ns_s(ns);
  const std::string key_s(key);
  pendingEntry* queued = nullptr;
  if (auto nit = pending.find(ns_s); nit != pending.end()) {
    if (auto kit = nit->second.find(key_s); kit != nit->second.end()) queued = &kit->second;
  }
  if (queued != nullptr && queued->action == pendingAction::kCommit && queued->dbEntry.Rank > rank) {
    return merrors::Fail(ErrExist);
  }
  // A delete the batch would refuse removes nothing now either.
  auto stored = cairnEntry(ns, key);
  if (!stored) return merrors::Fail(stored.error());
  if (*stored && (*stored)->Rank > rank) return merrors::Fail(ErrExist);

  // The committed file goes with its record in the batch (so no record is
  // left without its file); until then reads treat the item as gone.
  for (const std::string& p : {betaPath(ns, key), pendingPath(ns, key)}) {
    if (auto rm = osRemove(p); !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) return rm;
  }
  pendingEntry e;
  e.action = pendingAction::kDelete;
  e.dbEntry.Rank = rank;
  if (queued != nullptr) {
    *queued = std::move(e);
  } else {
    pending[ns_s][key_s] = std::move(e);
    ++pendingCount;
  }
  if (pendingCount >= maxPending) signalCommitPending();
  return {};
}

merrors::Status Cache::DeleteNamespace(std::string_view ns) {
  if (ns == discardNamespace) return {};
  if (cleanedUp.load()) return merrors::Failf("cache store is closed");
  std::unique_lock lock(pendingLock);
  // No write of the namespace may land in its pending directory after the
  // directory is gone.
  const std::string prefix = std::string(ns) + '\0';
  movedCv.wait(lock, [&] {
    return std::none_of(movingKeys.begin(), movingKeys.end(),
                        [&](const std::string& ck) { return ck.compare(0, prefix.size(), prefix) == 0; });
  });
  std::lock_guard batch(batchLock);
  {
    std::unique_lock files(tempFilesLock);
    auto segs = pathNamespaceSegsForPendingLayer(ns);
    if (auto st = osRemoveAll(joinSegs(segs)); !st) return st;
    segs[1] = "cache";
    if (auto st = osRemoveAll(joinSegs(segs)); !st) return st;
  }
  if (auto it = pending.find(std::string(ns)); it != pending.end()) {
    pendingCount -= static_cast<int64_t>(it->second.size());
    pending.erase(it);
  }
  return cairnDeleteNamespace(ns);
}

}  // namespace spedra::mcache
