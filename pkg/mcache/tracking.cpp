#include "pkg/mcache/tracking.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "pkg/cleanup/cleanup.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/parallel.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/thread.h"
#include "pkg/mtext/quote.h"

namespace spedra::mcache {

namespace {

using Clock = std::chrono::steady_clock;

int64_t NanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

constexpr uint32_t kDirMode = 0775;
// Batches with this many writes move their files from several threads.
constexpr size_t kParallelMovesMin = 32;
constexpr size_t kMovesPerThread = 16;
constexpr size_t kMaxMoveThreads = 16;

struct TrackingBuckets {
  cairn::Bucket* cache = nullptr;
  cairn::Bucket* expiration = nullptr;
  cairn::Bucket* eviction = nullptr;
  cairn::Bucket* creation = nullptr;
};

// All four item buckets, looked up before anything changes so that a
// damaged database refuses an entry whole.
merrors::Result<TrackingBuckets> ItemBuckets(cairn::Tx& tx) {
  TrackingBuckets b;
  b.cache = tx.Bucket(cacheBucketName);
  if (b.cache == nullptr) return merrors::Failf("no cache bucket");
  b.expiration = tx.Bucket(expirationBucketName);
  if (b.expiration == nullptr) return merrors::Failf("no expiration bucket");
  b.eviction = tx.Bucket(evictionBucketName);
  if (b.eviction == nullptr) return merrors::Failf("no eviction bucket");
  b.creation = tx.Bucket(creationBucketName);
  if (b.creation == nullptr) return merrors::Failf("no creation bucket");
  return b;
}

// What an eviction pass is asked to free before a batch that failed for
// want of space is tried again: the database's growth step (the engine
// grows its file by 16 MiB at a time) and a block for each new directory.
constexpr uint64_t kDatabaseGrowth = 16ull << 20;
constexpr uint64_t kDirectoryBlocks = 2 * 4096;

// The refusal rule of deletes and replacements: a stored record created
// after `creation` (when set) or of a higher rank stays.
bool Refuses(const DBEntry& stored, const mtime::Time& creation, uint8_t rank) {
  return (!creation.IsZero() && stored.Creation.After(creation)) || stored.Rank > rank;
}

// Marks an error met after an entry's first change: the batch can no longer
// be trusted and is rolled back whole.
merrors::Error Poison(CommitBatch* batch, merrors::Error err) {
  if (batch != nullptr) batch->poisoned = true;
  return err;
}

// The errnos of the OS errors in the chain and in the members of lists of
// errors (the moves of a batch gather every error they meet).
void CollectErrnos(const merrors::Error& err, std::vector<int>& out) {
  if (const int e = err.ErrnoValue(); e != 0) out.push_back(e);
  for (const merrors::Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const auto& m : e->Members()) {
      if (m) CollectErrnos(*m, out);
    }
  }
}

std::vector<int> Errnos(const merrors::Error& err) {
  std::vector<int> out;
  CollectErrnos(err, out);
  return out;
}

}  // namespace

bool IsTransient(const merrors::Error& err) {
  const std::vector<int> errnos = Errnos(err);
  return std::any_of(errnos.begin(), errnos.end(), [](int e) {
    switch (e) {
      case ENOSPC:
      case EDQUOT:
      case EIO:
      case ENOMEM:
      case EAGAIN:
      case EINTR:
      case EMFILE:
      case ENFILE:
      case EBUSY:
      case ETIMEDOUT:
      case EROFS:
        return true;
      default:
        return false;
    }
  });
}

bool MayBeForWantOfSpace(const merrors::Error& err) {
  const std::vector<int> errnos = Errnos(err);
  // No errno: the engine's own error, a write it could not make. EIO is how
  // a full disk's delayed writes may be reported.
  return errnos.empty() ||
         std::any_of(errnos.begin(), errnos.end(), [](int e) { return e == ENOSPC || e == EDQUOT || e == EIO; });
}

void CommitBatch::NoteRetry(const std::string& ns, const std::string& key, const PendingEntry& entry,
                            const merrors::Error& err) {
  retry[ns][key] = entry;
  wantsSpace = wantsSpace || MayBeForWantOfSpace(err);
}

void CommitBatch::NoteMoved(const std::string& file, const std::string& committed_layer, bool created_dirs) {
  files.push_back(file);
  std::string d = mfilepath::Dir(file);
  dirs.insert(d);
  if (!created_dirs) return;
  // New directories need their own entries synced, up to the layer.
  while (d != committed_layer && d.size() > committed_layer.size()) {
    d = mfilepath::Dir(d);
    dirs.insert(d);
  }
}

Tracking::Tracking(const ItemPaths& paths, const FileOps& ops, mlog::Logger logger,
                   std::shared_ptr<mchan::Chan<std::string>> committedChan, i15n::I15N& instrm)
    : paths_(paths),
      ops_(ops),
      logger_(std::move(logger)),
      committedChan_(std::move(committedChan)),
      metricBytesStored_(instrm.Gauge("cache", "bytes_stored")),
      metricFilesStored_(instrm.Gauge("cache", "files_stored")),
      syncCommitted_(StandardSyncCommitted),
      intent_(mfilepath::Join({paths.Dir(), "cachedb.intent"}), logger_) {}

merrors::Status Tracking::cairnNew() {
  cairn::Options opts = cairn::DefaultOptions;
  opts.Timeout = std::chrono::seconds(1);
  const std::string db_dir = paths_.LayerDir(kCommittedLayer);
  const std::string db_path = mfilepath::Join({db_dir, "cairn.db"});
  auto opened = cairn::Open(db_path, 0664, &opts);
  if (!opened) {
    if (auto mk = ops_.osMkdirAll(db_dir, kDirMode); !mk) return mk;
    opened = cairn::Open(db_path, 0664, &opts);
    if (!opened) {
      return merrors::Fail(merrors::Error::WithCause(
          fmt::format("cannot open cairn database: {}", opened.error().Message()), opened.error()));
    }
  }
  db_ = std::move(*opened);
  return db_->Update([](cairn::Tx& tx) -> merrors::Status {
    for (std::string_view name :
         {metaBucketName, cacheBucketName, expirationBucketName, evictionBucketName, creationBucketName}) {
      if (auto b = tx.CreateBucketIfNotExists(name); !b) return merrors::Fail(b.error());
    }
    return {};
  });
}

merrors::Status Tracking::Close() { return db_->Close(); }

namespace {

// Size and blob hash of a file; nullopt when it cannot be read.
std::optional<std::pair<int64_t, uint64_t>> Measure(const std::string& path) {
  auto f = mio::OpenFile(path, O_RDONLY);
  if (!f) return std::nullopt;
  ModifiedXXH64Hasher h;
  int64_t size = 0;
  std::string buf(size_t{1} << 20, '\0');
  for (;;) {
    auto r = (*f)->Read(std::span<char>(buf.data(), buf.size()));
    if (!r) {
      if (mio::IsEOF(r.error())) break;
      return std::nullopt;
    }
    // The digest takes every byte; it cannot fail.
    (void)h.Write(std::span<const char>(buf.data(), *r));
    size += static_cast<int64_t>(*r);
  }
  return std::pair{size, h.Sum64()};
}

}  // namespace

namespace {

bool Matches(const std::optional<std::pair<int64_t, uint64_t>>& file, const DBEntry& e) {
  return file && file->first == e.Size && (e.BlobHash == 0 || file->second == e.BlobHash);
}

// Whether a logged write is the version the stored record already is.
bool SameVersion(const DBEntry& stored, const DBEntry& e) {
  return stored.Creation == e.Creation && stored.Rank == e.Rank && stored.Size == e.Size &&
         stored.BlobHash == e.BlobHash;
}

}  // namespace

merrors::Status Tracking::RecoverInterruptedBatches(const std::string& previousPending) {
  const auto logged = intent_.Recorded();
  int64_t dropped = 0;
  int64_t rolled = 0;
  const std::string pending_layer = paths_.LayerDir(kPendingLayer);
  for (const auto& [ck, writes] : logged) {
    if (ck.find('\0') == std::string::npos) continue;
    // Named copies, not a structured binding: the lambdas below use them.
    auto split = NamespaceKeyFromCairnCacheKey(ck);
    const auto& ns = split.first;
    const auto& key = split.second;
    if (!validateNamespaceKey(ns, key)) continue;
    // The record as it is now; one that does not decode counts as none
    // and goes (below).
    std::optional<DBEntry> rec;
    bool undecodable = false;
    if (auto r = cairnEntry(ns, key); r) {
      rec = *r;
    } else if (merrors::Is(r.error(), ErrUndecodableRecord)) {
      undecodable = true;
    } else {
      return merrors::Fail(r.error());
    }
    const std::string committed = paths_.committedPath(ns, key);
    const auto in_committed = Measure(committed);
    std::optional<std::pair<int64_t, uint64_t>> in_previous;
    std::string previous_path;
    if (!previousPending.empty()) {
      previous_path = previousPending + paths_.pendingPath(ns, key).substr(pending_layer.size());
    }

    // The newest logged write that the stored record would not refuse and
    // whose file is there: committed already, or still pending.
    std::optional<DBEntry> forward;
    bool from_previous = false;
    for (auto it = writes.rbegin(); it != writes.rend() && !forward; ++it) {
      if (rec && (SameVersion(*rec, *it) || Refuses(*rec, it->Creation, it->Rank))) continue;
      if (Matches(in_committed, *it)) {
        forward = *it;
      } else if (!previous_path.empty()) {
        if (!in_previous) in_previous = Measure(previous_path);
        if (Matches(in_previous, *it)) {
          forward = *it;
          from_previous = true;
        }
      }
    }
    if (forward) {
      if (from_previous) {
        auto moved = MoveIntoCommitted(previous_path, committed);
        if (!moved) return merrors::Fail(moved.error());
        CommitBatch local;
        local.NoteMoved(committed, paths_.LayerDir(kCommittedLayer), *moved);
        if (auto st = syncCommitted_(local.files, {local.dirs.begin(), local.dirs.end()}); !st) return st;
      }
      auto st = db_->Update([&](cairn::Tx& tx) { return ReplaceRecordTx(tx, ns, key, *forward); });
      if (!st) return st;
      ++rolled;
      continue;
    }
    if (rec && Matches(in_committed, *rec)) continue;
    ++dropped;
    if (rec || undecodable) {
      auto st = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
        auto r = cairnDeleteTx(tx, ns, key, mtime::Time(), 255);
        if (!r) return merrors::Fail(r.error());
        return {};
      });
      if (!st) return st;
    } else if (auto rm = ops_.osRemove(committed); !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) {
      return rm;
    }
  }
  if (rolled > 0) {
    logger_.Info("completed the writes of an interrupted batch",
                 {mlog::Int("items", rolled), mlog::Int("checked", static_cast<int64_t>(logged.size()))});
  }
  if (dropped > 0) {
    logger_.Warn("dropped items that an interrupted batch left inconsistent",
                 {mlog::Int("items", dropped), mlog::Int("checked", static_cast<int64_t>(logged.size()))});
  }
  return intent_.Clear();
}

merrors::Result<std::optional<DBEntry>> Tracking::cairnEntry(std::string_view ns, std::string_view key) {
  // A namespace or key that can never be tracked has no record; saying so
  // lets Create refuse it before any file is written.
  if (auto valid = validateNamespaceKey(ns, key); !valid) return merrors::Fail(valid.error());
  std::optional<DBEntry> out;
  const std::string ck = cacheKey(ns, key);
  auto st = db_->View([&](cairn::Tx& tx) -> merrors::Status {
    cairn::Bucket* b = tx.Bucket(cacheBucketName);
    if (b == nullptr) return merrors::Failf("no cache bucket");
    auto v = b->Get(ck);
    if (!v) return {};
    auto e = DecodeDbEntry(*v);
    if (!e) return merrors::Fail(e.error());
    out = *e;
    return {};
  });
  if (!st) return merrors::Fail(st.error());
  return out;
}

namespace {

// A record's share of the two counters: added at once, or, inside a
// batch, gathered and added once at its end.
merrors::Status AddCounts(Tracking& c, cairn::Tx& tx, CommitBatch* batch, int64_t bytes, int64_t items) {
  if (batch != nullptr) {
    batch->bytesDelta += bytes;
    batch->itemsDelta += items;
    batch->countsChanged = true;
    return {};
  }
  if (auto r = c.cairnAddMetaInt64(tx, metaBytesKey, bytes); !r) return merrors::Fail(r.error());
  if (auto r = c.cairnAddMetaInt64(tx, metaItemsKey, items); !r) return merrors::Fail(r.error());
  return {};
}

// Steps shared by delete and replace: the record, its index keys and its
// counter shares go; the file is handled by the caller.
merrors::Status RemoveRecordTx(Tracking& c, cairn::Tx& tx, const TrackingBuckets& b, std::string_view ns,
                               std::string_view key, const DBEntry& stored, CommitBatch* batch = nullptr) {
  if (auto st = b.cache->Delete(cacheKey(ns, key)); !st) return st;
  if (stored.Expires()) {
    if (auto st = b.expiration->Delete(stored.expirationKey(ns, key)); !st) return st;
  }
  if (auto st = b.eviction->Delete(stored.evictionKey(ns, key)); !st) return st;
  if (cairn::Bucket* nested = b.creation->Nested(ns); nested != nullptr) {
    if (auto st = nested->Delete(creationKey(stored.Creation, key)); !st) return st;
  }
  return AddCounts(c, tx, batch, -stored.Size, -1);
}

// The record, its index keys and its counter shares are added.
merrors::Status PutRecordTx(Tracking& c, cairn::Tx& tx, const TrackingBuckets& b, std::string_view ns,
                            std::string_view key, const std::string& value, const DBEntry& entry,
                            CommitBatch* batch = nullptr) {
  if (auto st = b.cache->Put(cacheKey(ns, key), value); !st) return st;
  if (entry.Expires()) {
    if (auto st = b.expiration->Put(entry.expirationKey(ns, key), ""); !st) return st;
  }
  if (auto st = b.eviction->Put(entry.evictionKey(ns, key), ""); !st) return st;
  auto nested = b.creation->CreateBucketIfNotExists(ns);
  if (!nested) return merrors::Fail(nested.error());
  if (auto st = (*nested)->Put(creationKey(entry.Creation, key), ""); !st) return st;
  if (auto st = AddCounts(c, tx, batch, entry.Size, 1); !st) return st;
  return {};
}

}  // namespace

merrors::Result<std::pair<int64_t, int64_t>> Tracking::cairnDeleteTx(cairn::Tx& tx, std::string_view ns,
                                                                     std::string_view key, const mtime::Time& creation,
                                                                     uint8_t rank, CommitBatch* batch) {
  cairn::Bucket* cache = tx.Bucket(cacheBucketName);
  if (cache == nullptr) return merrors::Failf("no cache bucket");
  auto v = cache->Get(cacheKey(ns, key));
  if (!v) return std::pair<int64_t, int64_t>{0, 0};
  auto stored = DecodeDbEntry(*v);
  if (!stored && !merrors::Is(stored.error(), ErrUndecodableRecord)) return merrors::Fail(stored.error());
  // A record that does not decode cannot say what it would refuse: it goes.
  if (stored && Refuses(*stored, creation, rank)) return merrors::Fail(ErrExist);
  auto b = ItemBuckets(tx);
  if (!b) return merrors::Fail(b.error());
  if (tx.Bucket(metaBucketName) == nullptr) return merrors::Failf("no meta bucket");

  // The file goes first: when it cannot be removed, record and file stay
  // together.
  const std::string committed = paths_.committedPath(ns, key);
  int64_t file_size = 0;
  if (!stored) {
    // What the record counted, should it not say so itself.
    if (auto info = ops_.osStat(committed)) file_size = info->size;
  }
  if (auto rm = ops_.osRemove(committed); !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) {
    return merrors::Fail(rm.error());
  }
  if (batch != nullptr) batch->removed.push_back(cacheKey(ns, key));
  if (!stored) {
    const std::string value(*v);
    auto size = RemoveUndecodableTx(tx, ns, key, value, file_size);
    if (!size) return merrors::Fail(Poison(batch, size.error()));
    logger_.Warn(
        "removed an item whose tracking record does not decode",
        {mlog::String("namespace", ns), mlog::String("key", key), mlog::Int("size", *size), mlog::Err(stored.error())});
    return std::pair<int64_t, int64_t>{*size, 1};
  }
  if (auto st = RemoveRecordTx(*this, tx, *b, ns, key, *stored, batch); !st) {
    return merrors::Fail(Poison(batch, st.error()));
  }
  return std::pair<int64_t, int64_t>{stored->Size, 1};
}

namespace {

// The keys of a bucket whose last parts, split at NUL bytes, are `tail`
// and that have `parts` parts in all.
std::vector<std::string> KeysEndingWith(cairn::Bucket& b, const std::string& tail, size_t parts) {
  std::vector<std::string> out;
  cairn::Cursor c = b.Cursor();
  for (cairn::Pair p = c.First(); p.key; p = c.Next()) {
    const std::string_view k = *p.key;
    if (k.size() <= tail.size() || !k.ends_with(tail)) continue;
    if (static_cast<size_t>(std::count(k.begin(), k.end(), '\0')) + 1 != parts) continue;
    out.emplace_back(k);
  }
  return out;
}

}  // namespace

merrors::Result<int64_t> Tracking::RemoveUndecodableTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                                       std::string_view value, int64_t fileSize) {
  auto b = ItemBuckets(tx);
  if (!b) return merrors::Fail(b.error());
  if (auto st = b->cache->Delete(cacheKey(ns, key)); !st) return merrors::Fail(st.error());
  cairn::Bucket* nested = b->creation->Nested(ns);
  std::vector<std::pair<cairn::Bucket*, std::string>> index_keys;
  int64_t size = fileSize;
  auto salvaged = SalvageDbEntry(value);
  // The index keys as its writer built them from the record, when they are
  // all there; otherwise the buckets are searched for the item's keys (a
  // walk of each, for a record that is damaged beyond reading).
  bool found = salvaged.has_value();
  if (salvaged) {
    size = salvaged->Size;
    if (salvaged->Expires()) index_keys.emplace_back(b->expiration, salvaged->expirationKey(ns, key));
    index_keys.emplace_back(b->eviction, salvaged->evictionKey(ns, key));
    if (nested != nullptr) index_keys.emplace_back(nested, creationKey(salvaged->Creation, key));
    for (const auto& [bucket, k] : index_keys) found = found && bucket->Get(k).has_value();
  }
  if (!found) {
    index_keys.clear();
    std::string item_tail = cacheKey(ns, key);
    item_tail.insert(item_tail.begin(), '\0');
    for (auto& k : KeysEndingWith(*b->expiration, item_tail, 3)) index_keys.emplace_back(b->expiration, std::move(k));
    for (auto& k : KeysEndingWith(*b->eviction, item_tail, 5)) index_keys.emplace_back(b->eviction, std::move(k));
    if (nested != nullptr) {
      for (auto& k : KeysEndingWith(*nested, cacheKey("", key), 2)) index_keys.emplace_back(nested, std::move(k));
    }
  }
  for (const auto& [bucket, k] : index_keys) {
    if (auto st = bucket->Delete(k); !st) return merrors::Fail(st.error());
  }
  if (auto r = cairnAddMetaInt64(tx, metaBytesKey, -size); !r) return merrors::Fail(r.error());
  if (auto r = cairnAddMetaInt64(tx, metaItemsKey, -1); !r) return merrors::Fail(r.error());
  return size;
}

namespace {

// What the checks of a write found: its encoded record, the buckets and
// the record it replaces.
struct CheckedWrite {
  std::string value;
  TrackingBuckets buckets;
  std::optional<DBEntry> stored;
  // The stored value when it does not decode: the write replaces it.
  std::optional<std::string> undecodable;
};

// The checks of a write that need no transaction: its namespace and key,
// and its record's encoding.
merrors::Result<std::string> EncodeWrite(std::string_view ns, std::string_view key, const DBEntry& entry) {
  if (auto st = validateNamespaceKey(ns, key); !st) return merrors::Fail(st.error());
  return EncodeDbEntry(entry);
}

// Everything else that can refuse a write, before its first change; value
// is what EncodeWrite gave.
merrors::Result<CheckedWrite> CheckWriteTx(cairn::Tx& tx, const std::string& ck, const DBEntry& entry,
                                           std::string value) {
  auto b = ItemBuckets(tx);
  if (!b) return merrors::Fail(b.error());
  if (tx.Bucket(metaBucketName) == nullptr) return merrors::Failf("no meta bucket");
  CheckedWrite out{std::move(value), *b, std::nullopt, std::nullopt};
  if (auto v = b->cache->Get(ck); v) {
    auto d = DecodeDbEntry(*v);
    if (d) {
      if (Refuses(*d, entry.Creation, entry.Rank)) return merrors::Fail(ErrExist);
      out.stored = *d;
    } else if (merrors::Is(d.error(), ErrUndecodableRecord)) {
      out.undecodable = std::string(*v);
    } else {
      return merrors::Fail(d.error());
    }
  }
  return out;
}

// What the checks of a write found ahead of its entry, as the entry uses
// it.
merrors::Result<CheckedWrite> FromPrepared(cairn::Tx& tx, PreparedWrite& p) {
  if (p.checkError) return merrors::Fail(*p.checkError);
  auto b = ItemBuckets(tx);
  if (!b) return merrors::Fail(b.error());
  return CheckedWrite{std::move(p.value), *b, p.stored, std::move(p.undecodable)};
}

}  // namespace

// The sync of a batch's moved files and their directories, on a thread of
// its own so that it runs beside the engine's spill and page writes; the
// transaction waits for it before its commit point. Belongs to the thread
// running the batch.
class BatchSync {
 public:
  explicit BatchSync(const SyncCommittedFunc& sync) : sync_(sync) {}
  ~BatchSync() { (void)Wait(); }
  BatchSync(const BatchSync&) = delete;
  BatchSync& operator=(const BatchSync&) = delete;

  void Start(std::vector<std::string> files, std::vector<std::string> dirs) {
    files_ = std::move(files);
    dirs_ = std::move(dirs);
    auto t = msync::StartThread([this] { Run(); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      // No thread now: the sync runs here, before the page writes.
      Run();
    }
  }
  // How long the syncs ran and how many; read after Wait.
  int64_t Took() const { return took_; }
  size_t Files() const { return files_.size(); }
  size_t Dirs() const { return dirs_.size(); }
  merrors::Status Wait() {
    if (thread_) {
      thread_->join();
      thread_.reset();
    }
    return result_;
  }

 private:
  void Run() {
    const auto start = Clock::now();
    result_ = sync_(files_, dirs_);
    took_ = NanosSince(start);
  }

  const SyncCommittedFunc& sync_;
  int64_t took_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
  std::optional<std::thread> thread_;
  merrors::Status result_;
};

merrors::Result<bool> Tracking::MoveIntoCommitted(const std::string& pending_path, const std::string& committed_path) {
  bool created_dirs = false;
  auto first = ops_.osRename(pending_path, committed_path);
  if (first) return created_dirs;
  auto mk = ops_.osMkdirAll(mfilepath::Dir(committed_path), kDirMode);
  created_dirs = mk.has_value();
  auto second = ops_.osRename(pending_path, committed_path);
  if (second) return created_dirs;
  std::optional<merrors::Error> query_err;
  struct stat sb {};
  if (::stat(pending_path.c_str(), &sb) != 0) {
    // A source that is gone counts as moved.
    if (errno == ENOENT) return created_dirs;
    query_err = merrors::Error::Os("stat", pending_path, errno);
  }
  merrors::ErrSlice errs;
  errs.Add(first.error());
  errs.Add(mk ? std::nullopt : std::optional<merrors::Error>(mk.error()));
  errs.Add(second.error());
  errs.Add(query_err);
  return merrors::Fail(errs.ToError());
}

merrors::Result<std::pair<int64_t, int64_t>> Tracking::cairnCommitTx(cairn::Tx& tx, std::string_view ns,
                                                                     std::string_view key, const DBEntry& entry,
                                                                     CommitBatch* batch) {
  const std::string ck = cacheKey(ns, key);
  std::optional<PreparedWrite> prepared;
  if (batch != nullptr) {
    if (auto it = batch->prepared.find(ck); it != batch->prepared.end()) {
      prepared = std::move(it->second);
      batch->prepared.erase(it);
    }
  }
  std::string pending_path;
  std::string committed_path;
  std::optional<merrors::Result<bool>> premoved;
  if (prepared) {
    pending_path = std::move(prepared->pending);
    committed_path = std::move(prepared->committed);
    premoved = std::move(prepared->moved);
  } else {
    std::tie(pending_path, committed_path) = paths_.pendingAndCommittedPaths(ns, key);
  }
  // A file moved ahead is in the batch's touched items already.
  const bool was_premoved = premoved && premoved->has_value();
  auto fail = [&](merrors::Error err) -> merrors::Result<std::pair<int64_t, int64_t>> {
    if (premoved && *premoved) {
      // Moved already, and now refused: only the rollback of the whole
      // batch (which moves the file back) brings record and file together
      // again.
      return merrors::Fail(Poison(batch, std::move(err)));
    }
    // A write that may succeed later keeps its pending file; a refused
    // one's file is of no use (a leftover goes with the pending layer at
    // the next start).
    if (!IsTransient(err)) (void)ops_.osRemove(pending_path);
    return merrors::Fail(std::move(err));
  };

  auto check = [&]() -> merrors::Result<CheckedWrite> {
    if (prepared) return FromPrepared(tx, *prepared);
    auto value = EncodeWrite(ns, key, entry);
    if (!value) return merrors::Fail(value.error());
    return CheckWriteTx(tx, ck, entry, std::move(*value));
  };
  auto checked = check();
  if (!checked) return fail(checked.error());
  const std::string& value = checked->value;
  const TrackingBuckets* b = &checked->buckets;
  const std::optional<DBEntry>& stored = checked->stored;

  // What a record that does not decode counted, should it not say so
  // itself: the size of the file about to be replaced.
  int64_t undecodable_size = 0;
  if (checked->undecodable) {
    if (auto info = ops_.osStat(committed_path)) undecodable_size = info->size;
  }
  // The file moves before the records change; it takes the place of the
  // replaced item's file, if any.
  auto moved = premoved ? std::move(*premoved) : MoveIntoCommitted(pending_path, committed_path);
  premoved.reset();
  if (!moved) return fail(moved.error());
  const bool created_dirs = *moved;
  const std::string committed_layer = paths_.LayerDir(kCommittedLayer);
  CommitBatch local;
  CommitBatch* collect = batch != nullptr ? batch : &local;
  collect->NoteMoved(committed_path, committed_layer, created_dirs);
  if (!was_premoved) collect->moved.push_back({ck, pending_path, committed_path});

  int64_t freed_bytes = 0;
  int64_t freed_items = 0;
  if (stored) {
    if (auto st = RemoveRecordTx(*this, tx, *b, ns, key, *stored, batch); !st) return fail(Poison(batch, st.error()));
    freed_bytes = stored->Size;
    freed_items = 1;
  } else if (checked->undecodable) {
    // Its file was the one just replaced.
    auto size = RemoveUndecodableTx(tx, ns, key, *checked->undecodable, undecodable_size);
    if (!size) return fail(Poison(batch, size.error()));
    logger_.Warn("replaced an item whose tracking record does not decode",
                 {mlog::String("namespace", ns), mlog::String("key", key)});
    freed_bytes = *size;
    freed_items = 1;
  }
  if (auto st = PutRecordTx(*this, tx, *b, ns, key, value, entry, batch); !st) {
    return fail(Poison(batch, st.error()));
  }

  if (batch != nullptr) {
    batch->committedKeys.push_back(ck);
  } else {
    if (auto st = syncCommitted_(local.files, {local.dirs.begin(), local.dirs.end()}); !st) {
      return merrors::Fail(st.error());
    }
    OfferOnCommit(tx, {ck});
  }
  return std::pair<int64_t, int64_t>{entry.Size - freed_bytes, 1 - freed_items};
}

merrors::Status Tracking::cairnAccessTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                        const mtime::Time& access) {
  cairn::Bucket* cache = tx.Bucket(cacheBucketName);
  if (cache == nullptr) return merrors::Failf("no cache bucket");
  cairn::Bucket* eviction = tx.Bucket(evictionBucketName);
  if (eviction == nullptr) return merrors::Failf("no eviction bucket");
  const std::string ck = cacheKey(ns, key);
  auto v = cache->Get(ck);
  if (!v) return {};
  auto e = DecodeDbEntry(*v);
  if (!e) return merrors::Fail(e.error());
  const std::string old_eviction_key = e->evictionKey(ns, key);
  e->Access = access;
  auto value = EncodeDbEntry(*e);
  if (!value) return merrors::Fail(value.error());
  if (auto st = cache->Delete(ck); !st) return st;
  if (auto st = eviction->Delete(old_eviction_key); !st) return st;
  if (auto st = cache->Put(ck, *value); !st) return st;
  return eviction->Put(e->evictionKey(ns, key), "");
}

void Tracking::PrepareRecords(const PendingMap& batch_map, CommitBatch& batch) {
  const std::string pending_layer = paths_.LayerDir(kPendingLayer);
  const std::string committed_layer = paths_.LayerDir(kCommittedLayer);
  for (const auto& [ns, keys] : batch_map) {
    for (const auto& [key, entry] : keys) {
      if (entry.action != PendingAction::kCommit) continue;
      PreparedWrite p;
      // The two paths differ in their layer only: one set of digests.
      p.pending = paths_.pendingPath(ns, key);
      if (p.pending.compare(0, pending_layer.size(), pending_layer) == 0) {
        p.committed = committed_layer + p.pending.substr(pending_layer.size());
      } else {
        p.committed = paths_.committedPath(ns, key);
      }
      if (auto value = EncodeWrite(ns, key, entry.dbEntry); value) {
        p.value = std::move(*value);
      } else {
        p.checkError = value.error();
      }
      batch.prepared.insert_or_assign(cacheKey(ns, key), std::move(p));
    }
  }
}

void Tracking::PrepareWrites(cairn::Tx& tx, const PendingMap& batch_map, CommitBatch& batch, BatchTimes& times) {
  const auto start = Clock::now();
  std::vector<PreparedWrite*> to_move;
  for (const auto& [ns, keys] : batch_map) {
    for (const auto& [key, entry] : keys) {
      if (entry.action != PendingAction::kCommit) continue;
      auto it = batch.prepared.find(cacheKey(ns, key));
      if (it == batch.prepared.end() || it->second.checkError) continue;
      PreparedWrite& p = it->second;
      auto checked = CheckWriteTx(tx, it->first, entry.dbEntry, std::move(p.value));
      if (!checked) {
        p.checkError = checked.error();
        continue;
      }
      p.value = std::move(checked->value);
      p.stored = checked->stored;
      p.undecodable = std::move(checked->undecodable);
      // Only a write that its entry will not refuse moves ahead.
      p.ck = it->first;
      to_move.push_back(&p);
    }
  }
  times.checks = NanosSince(start);
  if (to_move.size() < kParallelMovesMin) return;
  const auto checked = Clock::now();
  cleanup::Cleanup moved([&] { times.moves = NanosSince(checked); });
  forEachParallel(to_move.size(), kMovesPerThread, kMaxMoveThreads,
                  [&](size_t i) { to_move[i]->moved = MoveIntoCommitted(to_move[i]->pending, to_move[i]->committed); });
  for (PreparedWrite* p : to_move) {
    if (*p->moved) batch.moved.push_back({p->ck, p->pending, p->committed});
  }
}

void Tracking::OfferOnCommit(cairn::Tx& tx, std::vector<std::string> keys) {
  // Peers hear of an item only once its record is durable.
  std::weak_ptr<mchan::Chan<std::string>> queue = committedChan_;
  tx.OnCommit([queue, keys = std::move(keys)]() {
    auto q = queue.lock();
    if (!q) return;
    // A full queue drops the key: the put forwarder has fallen behind.
    for (const auto& ck : keys) (void)q->TrySend(ck);
  });
}

merrors::Status Tracking::FinishBatchTx(cairn::Tx& tx, CommitBatch& batch, BatchSync& sync) {
  if (batch.countsChanged) {
    if (auto r = cairnAddMetaInt64(tx, metaBytesKey, batch.bytesDelta); !r) return merrors::Fail(r.error());
    if (auto r = cairnAddMetaInt64(tx, metaItemsKey, batch.itemsDelta); !r) return merrors::Fail(r.error());
  }
  if (!batch.committedKeys.empty()) OfferOnCommit(tx, std::move(batch.committedKeys));
  // Item data is durable before the records that point at it: the sync
  // runs while the engine writes its pages, and the commit point waits
  // for it.
  if (!batch.files.empty() || !batch.dirs.empty()) {
    sync.Start(std::move(batch.files), {batch.dirs.begin(), batch.dirs.end()});
    tx.BeforeCommitPoint([&sync] { return sync.Wait(); });
  }
  return {};
}

BatchOutcome Tracking::cairnCommitPending(PendingMap batch_map) {
  BatchOutcome outcome;
  size_t entries = 0;
  for (const auto& [ns, keys] : batch_map) entries += keys.size();
  if (entries == 0) return outcome;
  const uint64_t space_wanted = kDatabaseGrowth + kDirectoryBlocks * entries;

  BatchTimes& times = outcome.times;
  auto phase_start = Clock::now();
  CommitBatch batch;
  PrepareRecords(batch_map, batch);
  std::vector<IntentLog::EncodedIntent> intents;
  intents.reserve(entries);
  for (const auto& [ns, keys] : batch_map) {
    for (const auto& [key, entry] : keys) {
      if (entry.action == PendingAction::kAccess) continue;
      IntentLog::EncodedIntent& in = intents.emplace_back();
      in.ck = cacheKey(ns, key);
      // A record that cannot be encoded is refused by its entry anyway.
      if (entry.action == PendingAction::kCommit) {
        if (auto it = batch.prepared.find(in.ck); it != batch.prepared.end()) in.record = it->second.value;
      }
    }
  }
  times.prepare = NanosSince(phase_start);
  phase_start = Clock::now();
  auto intent_st = intent_.BeginEncoded(intents);
  times.intent = NanosSince(phase_start);
  if (auto& st = intent_st; !st) {
    // Without its intent a crash in the middle of the batch could not be
    // repaired: nothing moves until the log can be written (usually a full
    // disk, which the eviction pass asked for here relieves).
    outcome.retry = std::move(batch_map);
    if (MayBeForWantOfSpace(st.error())) outcome.spaceWanted = space_wanted;
    intent_.Carry();
    return outcome;
  }
  cleanup::Cleanup intent_end([&] {
    if (!intents.empty()) intent_.End();
  });

  BatchSync sync(syncCommitted_);
  bool entries_applied = false;
  const cairn::TxStats engine_before = db_->Stats().TxStats;
  Clock::time_point built{};
  phase_start = Clock::now();
  auto st = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
    PrepareWrites(tx, batch_map, batch, times);
    for (const auto& [ns, keys] : batch_map) {
      for (const auto& [key, entry] : keys) {
        switch (entry.action) {
          case PendingAction::kCommit: {
            auto r = cairnCommitTx(tx, ns, key, entry.dbEntry, &batch);
            if (!r && !merrors::Is(r.error(), ErrExist)) {
              logger_.Error("error from cairnCommitTx in cairnCommitPending",
                            {mlog::String("namespace", ns), mlog::String("key", key),
                             mlog::Raw("entry", entry.dbEntry.JSON()), mlog::Err(r.error())});
              if (!batch.poisoned && IsTransient(r.error())) batch.NoteRetry(ns, key, entry, r.error());
            }
            break;
          }
          case PendingAction::kAccess: {
            auto r = cairnAccessTx(tx, ns, key, entry.dbEntry.Access);
            if (!r) {
              logger_.Error("error from cairnAccessTx in cairnCommitPending",
                            {mlog::String("namespace", ns), mlog::String("key", key),
                             mlog::TimeField("access", entry.dbEntry.Access), mlog::Err(r.error())});
            }
            break;
          }
          case PendingAction::kDelete: {
            auto r = cairnDeleteTx(tx, ns, key, entry.dbEntry.Creation, entry.dbEntry.Rank, &batch);
            if (!r && !merrors::Is(r.error(), ErrExist)) {
              logger_.Error("error from cache.cairnDeleteTx in cairnCommitPending",
                            {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(r.error())});
              if (!batch.poisoned && IsTransient(r.error())) batch.NoteRetry(ns, key, entry, r.error());
            }
            break;
          }
        }
        if (batch.poisoned) {
          batch.poisonedKey = cacheKey(ns, key);
          return merrors::Fail(
              merrors::Errorf("entry {} {} failed after its first change", mtext::Quote(ns), mtext::Quote(key)));
        }
      }
    }
    if (auto s = FinishBatchTx(tx, batch, sync); !s) return s;
    entries_applied = true;
    built = Clock::now();
    return {};
  });
  if (entries_applied) {
    times.build = std::chrono::duration_cast<std::chrono::nanoseconds>(built - phase_start).count();
    times.commit = NanosSince(built);
  }
  // A transaction that ended before its commit point leaves the sync to
  // be waited for here, before its files are moved back.
  (void)sync.Wait();
  const cairn::TxStats engine = db_->Stats().TxStats.Sub(engine_before);
  times.spill = engine.RebalanceTime + engine.SpillTime;
  times.grow = engine.GrowTime;
  times.pageWrite = engine.PageWriteTime;
  times.pageSync = engine.DataSyncTime;
  times.itemSyncWait = engine.BeforeCommitPointTime;
  times.meta = engine.MetaTime;
  times.itemSync = sync.Took();
  times.filesSynced = static_cast<int64_t>(sync.Files());
  times.dirsSynced = static_cast<int64_t>(sync.Dirs());
  times.leafPages = engine.LeafPages;
  times.branchPages = engine.BranchPages;
  times.freelistPages = engine.FreelistPages;
  times.grows = engine.Grow;
  if (st) {
    if (!batch.retry.empty()) {
      outcome.retry = std::move(batch.retry);
      if (batch.wantsSpace) outcome.spaceWanted = space_wanted;
      // Kept with the log until they commit (the store lets it go).
      intent_.Carry();
    }
    return outcome;
  }
  logger_.Error("error in cairnCommitPending", {mlog::Err(st.error())});
  // Every change of the batch is rolled back; the files it moved go back
  // into the pending layer and its entries are queued again, except the
  // one that poisoned it (a damaged database: dropped whole).
  std::vector<std::string> drop = MoveBack(batch);
  if (!batch.poisonedKey.empty()) drop.push_back(batch.poisonedKey);
  std::set<std::string> dropped(drop.begin(), drop.end());
  for (auto& [ns, keys] : batch_map) {
    for (auto& [key, entry] : keys) {
      if (dropped.count(cacheKey(ns, key)) == 0) outcome.retry[ns][key] = entry;
    }
  }
  if (!dropped.empty())
    DropItems({dropped.begin(), dropped.end()}, "dropped items touched by a failed batch in cairnCommitPending");
  if (!outcome.retry.empty()) {
    // A commit that failed in the engine (its write or sync) most likely
    // found the disk full; an entry that failed may find it so next time.
    if (batch.wantsSpace || MayBeForWantOfSpace(st.error())) outcome.spaceWanted = space_wanted;
    size_t kept = 0;
    for (const auto& [ns, keys] : outcome.retry) kept += keys.size();
    intent_.Carry();
    logger_.Warn("batch kept pending after a failed commit; it is tried again",
                 {mlog::Int("items", static_cast<int64_t>(kept)), mlog::Bool("entries applied", entries_applied),
                  mlog::Err(st.error())});
  }
  return outcome;
}

std::vector<std::string> Tracking::MoveBack(const CommitBatch& batch) {
  std::vector<std::string> lost;
  for (const auto& m : batch.moved) {
    // The pending file's directory is there unless a namespace drop took
    // it, which waits for this batch: made again when missing.
    auto st = ops_.osRename(m.committed, m.pending);
    if (!st) {
      (void)ops_.osMkdirAll(mfilepath::Dir(m.pending), kDirMode);
      st = ops_.osRename(m.committed, m.pending);
    }
    if (!st) {
      logger_.Error("cannot move a file of a failed batch back into the pending layer",
                    {mlog::String("path", m.committed), mlog::Err(st.error())});
      lost.push_back(m.ck);
    }
  }
  return lost;
}

void Tracking::DropItems(const std::vector<std::string>& cacheKeys, std::string_view why) {
  if (cacheKeys.empty()) return;
  // Such an item's record may point at a file the batch replaced or
  // removed: record and file go together.
  auto st = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
    for (const auto& ck : cacheKeys) {
      auto [ns, key] = NamespaceKeyFromCairnCacheKey(ck);
      auto r = cairnDeleteTx(tx, ns, key, mtime::Time(), 255);
      if (!r) return merrors::Fail(r.error());
      if (r->second == 0) {
        if (auto rm = ops_.osRemove(paths_.committedPath(ns, key));
            !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) {
          return rm;
        }
      }
      (void)ops_.osRemove(paths_.pendingPath(ns, key));
    }
    return {};
  });
  if (!st) {
    logger_.Error("error repairing items after a failed batch in cairnCommitPending",
                  {mlog::Int("items", static_cast<int64_t>(cacheKeys.size())), mlog::Err(st.error())});
  } else {
    logger_.Warn(why, {mlog::Int("items", static_cast<int64_t>(cacheKeys.size()))});
  }
}

merrors::Status Tracking::ReplaceRecordTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                          const DBEntry& entry) {
  if (auto st = validateNamespaceKey(ns, key); !st) return st;
  auto value = EncodeDbEntry(entry);
  if (!value) return merrors::Fail(value.error());
  auto b = ItemBuckets(tx);
  if (!b) return merrors::Fail(b.error());
  if (tx.Bucket(metaBucketName) == nullptr) return merrors::Failf("no meta bucket");
  if (auto v = b->cache->Get(cacheKey(ns, key)); v) {
    const std::string stored_value(*v);
    if (auto d = DecodeDbEntry(stored_value); d) {
      if (auto st = RemoveRecordTx(*this, tx, *b, ns, key, *d); !st) return st;
    } else if (auto r = RemoveUndecodableTx(tx, ns, key, stored_value, 0); !r) {
      return merrors::Fail(r.error());
    }
  }
  return PutRecordTx(*this, tx, *b, ns, key, *value, entry);
}

merrors::Status Tracking::cairnDeleteNamespace(std::string_view ns) {
  const std::string prefix = cacheKey(ns, "");
  std::string position(ns);
  constexpr size_t kBatch = 1000;
  for (;;) {
    std::vector<std::string> keys;
    bool more = false;
    auto rd = db_->View([&](cairn::Tx& tx) -> merrors::Status {
      cairn::Bucket* cache = tx.Bucket(cacheBucketName);
      if (cache == nullptr) return merrors::Failf("no cache bucket");
      cairn::Cursor c = cache->Cursor();
      DBEntry unused;
      for (cairn::Pair p = c.Seek(position); p.key; p = c.Next()) {
        if (!p.key->starts_with(prefix)) break;
        if (keys.size() >= kBatch) {
          position = std::string(*p.key);
          more = true;
          break;
        }
        auto k = unused.getKeyFromCacheKey(*p.key);
        if (k) keys.push_back(std::move(*k));
      }
      if (c.Err()) return merrors::Fail(*c.Err());
      return {};
    });
    if (!rd) return rd;
    std::vector<std::string> touches;
    touches.reserve(keys.size());
    for (const auto& key : keys) touches.push_back(cacheKey(ns, key));
    // A drop goes on when its intent cannot be written (a full disk, which
    // it relieves): a crash in the middle of it can only leave records
    // whose files are gone, which read as misses.
    const bool logged = intent_.Begin(touches).has_value();
    auto wr = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
      for (const auto& key : keys) {
        if (auto r = cairnDeleteTx(tx, ns, key, mtime::Time(), 255); !r) return merrors::Fail(r.error());
      }
      return {};
    });
    if (logged && !touches.empty()) intent_.End();
    if (!wr) return wr;
    if (!more) break;
  }
  return db_->Update([&](cairn::Tx& tx) -> merrors::Status {
    cairn::Bucket* creation = tx.Bucket(creationBucketName);
    if (creation == nullptr) return merrors::Failf("no creation bucket");
    if (ns.empty()) return {};  // no nested bucket can have the empty name
    auto st = creation->DeleteBucket(ns);
    if (!st && !merrors::Is(st.error(), cairn::ErrBucketNotFound)) return st;
    return {};
  });
}

namespace {

merrors::Result<int64_t> ReadMetaInt64(cairn::Tx& tx, std::string_view key, const mlog::Logger& logger) {
  cairn::Bucket* meta = tx.Bucket(metaBucketName);
  if (meta == nullptr) return merrors::Failf("no meta bucket");
  auto v = meta->Get(key);
  if (!v) return int64_t{0};
  auto [n, ok] = parseDecimalInt64(*v);
  if (!ok) {
    logger.Warn(fmt::format("weird value in meta bucket for {} key", key), {mlog::String("value", *v)});
  }
  return n;
}

}  // namespace

merrors::Result<int64_t> Tracking::cairnAddMetaInt64(cairn::Tx& tx, std::string_view key, int64_t amount) {
  auto current = ReadMetaInt64(tx, key, logger_);
  if (!current) return current;
  int64_t next = 0;
  if (__builtin_add_overflow(*current, amount, &next)) next = amount > 0 ? INT64_MAX : INT64_MIN;
  if (auto st = tx.Bucket(metaBucketName)->Put(key, fmt::format("{}", next)); !st) return merrors::Fail(st.error());
  return next;
}

merrors::Result<int64_t> Tracking::cairnGetMetaInt64(cairn::Tx& tx, std::string_view key) {
  return ReadMetaInt64(tx, key, logger_);
}

merrors::Result<std::string> Tracking::Meta(std::string_view key) {
  std::string out;
  bool found = false;
  auto st = db_->View([&](cairn::Tx& tx) -> merrors::Status {
    cairn::Bucket* meta = tx.Bucket(metaBucketName);
    if (meta == nullptr) return {};
    if (auto v = meta->Get(key); v && !v->empty()) {
      out = std::string(*v);
      found = true;
    }
    return {};
  });
  if (!st) return merrors::Fail(st.error());
  if (!found) return merrors::Fail(ErrNotExist);
  return out;
}

merrors::Status Tracking::SetMeta(std::string_view key, std::string_view value) {
  return db_->Update([&](cairn::Tx& tx) -> merrors::Status {
    cairn::Bucket* meta = tx.Bucket(metaBucketName);
    if (meta == nullptr) return merrors::Failf("no meta bucket");
    return meta->Put(key, value);
  });
}

merrors::Status Tracking::MetaJSON(std::string_view key, nlohmann::json& destination) {
  auto v = Meta(key);
  if (!v) return merrors::Fail(v.error());
  try {
    destination = nlohmann::json::parse(*v);
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("meta value {} is not JSON: {}", mtext::Quote(key), e.what());
  }
  return {};
}

merrors::Status Tracking::SetMetaJSON(std::string_view key, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("meta value {} cannot be written as JSON: {}", mtext::Quote(key), e.what());
  }
  return SetMeta(key, text);
}

void Tracking::cairnUpdateMetrics() {
  // A counter that cannot be read leaves the gauges as they were until the
  // next pass; the scan of the pass logs what is wrong with the database.
  (void)db_->View([&](cairn::Tx& tx) -> merrors::Status {
    auto bytes = cairnGetMetaInt64(tx, metaBytesKey);
    if (!bytes) return merrors::Fail(bytes.error());
    metricBytesStored_->Set(static_cast<double>(*bytes));
    auto items = cairnGetMetaInt64(tx, metaItemsKey);
    if (!items) return merrors::Fail(items.error());
    metricFilesStored_->Set(static_cast<double>(*items));
    return {};
  });
}

}  // namespace spedra::mcache
