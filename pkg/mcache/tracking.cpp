#include "pkg/mcache/tracking.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "pkg/cleanup/cleanup.h"
#include "pkg/mcache/file.h"
#include "pkg/mcache/parallel.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"

namespace spedra::mcache {

namespace {

constexpr uint32_t kDirMode = 0775;
// Batches with this many writes move their files from several threads.
constexpr size_t kParallelMovesMin = 32;
constexpr size_t kMovesPerThread = 16;
constexpr size_t kMaxMoveThreads = 8;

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

// Marks an error met after an entry's first change: the batch can no longer
// be trusted and is rolled back whole.
merrors::Error Poison(CommitBatch* batch, merrors::Error err) {
  if (batch != nullptr) batch->poisoned = true;
  return err;
}

}  // namespace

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
  modifiedXXH64Hasher h;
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

merrors::Status Tracking::RecoverInterruptedBatches() {
  const std::set<std::string> keys = intent_.Recorded();
  int64_t dropped = 0;
  for (const auto& ck : keys) {
    if (ck.find('\0') == std::string::npos) continue;
    // Named copies, not a structured binding: the repair lambda below uses them.
    auto split = NamespaceKeyFromCairnCacheKey(ck);
    const auto& ns = split.first;
    const auto& key = split.second;
    auto rec = cairnEntry(ns, key);
    if (!rec) return merrors::Fail(rec.error());
    const std::string file_path = paths_.committedPath(ns, key);
    auto found = Measure(file_path);
    if (*rec && found && found->first == (*rec)->Size && ((*rec)->BlobHash == 0 || found->second == (*rec)->BlobHash)) {
      continue;
    }
    ++dropped;
    if (*rec) {
      auto st = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
        auto r = cairnDeleteTx(tx, ns, key, mtime::Time(), 255);
        if (!r) return merrors::Fail(r.error());
        return {};
      });
      if (!st) return st;
    } else if (auto rm = ops_.osRemove(file_path); !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) {
      return rm;
    }
  }
  if (dropped > 0) {
    logger_.Warn("dropped items that an interrupted batch left inconsistent",
                 {mlog::Int("items", dropped), mlog::Int("checked", static_cast<int64_t>(keys.size()))});
  }
  return intent_.Clear();
}

merrors::Result<std::optional<dbEntry>> Tracking::cairnEntry(std::string_view ns, std::string_view key) {
  // A namespace or key that can never be tracked has no record; saying so
  // lets Create refuse it before any file is written.
  if (auto valid = validateNamespaceKey(ns, key); !valid) return merrors::Fail(valid.error());
  std::optional<dbEntry> out;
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

// Steps shared by delete and replace: the record, its index keys and its
// counter shares go; the file is handled by the caller.
merrors::Status RemoveRecordTx(Tracking& c, cairn::Tx& tx, const TrackingBuckets& b, std::string_view ns,
                               std::string_view key, const dbEntry& stored) {
  if (auto st = b.cache->Delete(cacheKey(ns, key)); !st) return st;
  if (stored.Expires()) {
    if (auto st = b.expiration->Delete(stored.expirationKey(ns, key)); !st) return st;
  }
  if (auto st = b.eviction->Delete(stored.evictionKey(ns, key)); !st) return st;
  if (cairn::Bucket* nested = b.creation->Nested(ns); nested != nullptr) {
    if (auto st = nested->Delete(creationKey(stored.Creation, key)); !st) return st;
  }
  if (auto r = c.cairnAddMetaInt64(tx, metaBytesKey, -stored.Size); !r) return merrors::Fail(r.error());
  if (auto r = c.cairnAddMetaInt64(tx, metaItemsKey, -1); !r) return merrors::Fail(r.error());
  return {};
}

// The refusal rule of deletes and replacements: a stored record created
// after `creation` (when set) or of a higher rank stays.
bool Refuses(const dbEntry& stored, const mtime::Time& creation, uint8_t rank) {
  return (!creation.IsZero() && stored.Creation.After(creation)) || stored.Rank > rank;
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
  if (!stored) return merrors::Fail(stored.error());
  if (Refuses(*stored, creation, rank)) return merrors::Fail(ErrExist);
  auto b = ItemBuckets(tx);
  if (!b) return merrors::Fail(b.error());
  if (tx.Bucket(metaBucketName) == nullptr) return merrors::Failf("no meta bucket");

  // The file goes first: when it cannot be removed, record and file stay
  // together.
  if (auto rm = ops_.osRemove(paths_.committedPath(ns, key)); !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) {
    return merrors::Fail(rm.error());
  }
  if (batch != nullptr) batch->touched.push_back(cacheKey(ns, key));
  if (auto st = RemoveRecordTx(*this, tx, *b, ns, key, *stored); !st) return merrors::Fail(Poison(batch, st.error()));
  return std::pair<int64_t, int64_t>{stored->Size, 1};
}

namespace {

// What the checks of a write found: its encoded record, the buckets and
// the record it replaces.
struct CheckedWrite {
  std::string value;
  TrackingBuckets buckets;
  std::optional<dbEntry> stored;
};

// Everything that can refuse a write, before its first change.
merrors::Result<CheckedWrite> CheckWriteTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                           const std::string& ck, const dbEntry& entry) {
  if (auto st = validateNamespaceKey(ns, key); !st) return merrors::Fail(st.error());
  auto value = EncodeDbEntry(entry);
  if (!value) return merrors::Fail(value.error());
  auto b = ItemBuckets(tx);
  if (!b) return merrors::Fail(b.error());
  if (tx.Bucket(metaBucketName) == nullptr) return merrors::Failf("no meta bucket");
  CheckedWrite out{std::move(*value), *b, std::nullopt};
  if (auto v = b->cache->Get(ck); v) {
    auto d = DecodeDbEntry(*v);
    if (!d) return merrors::Fail(d.error());
    if (Refuses(*d, entry.Creation, entry.Rank)) return merrors::Fail(ErrExist);
    out.stored = *d;
  }
  return out;
}

}  // namespace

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
                                                                     std::string_view key, const dbEntry& entry,
                                                                     CommitBatch* batch) {
  const std::string ck = cacheKey(ns, key);
  const auto paths = paths_.pendingAndCommittedPaths(ns, key);
  const std::string& pending_path = paths.first;
  const std::string& committed_path = paths.second;
  std::optional<merrors::Result<bool>> premoved;
  if (batch != nullptr) {
    if (auto it = batch->premoved.find(ck); it != batch->premoved.end()) {
      premoved = std::move(it->second);
      batch->premoved.erase(it);
    }
  }
  // A file moved ahead is in the batch's touched items already.
  const bool was_premoved = premoved && premoved->has_value();
  auto fail = [&](merrors::Error err) -> merrors::Result<std::pair<int64_t, int64_t>> {
    if (premoved && *premoved) {
      // Moved already, and now refused: only the rollback of the whole
      // batch (and the repair of what it touched) brings record and file
      // together again.
      return merrors::Fail(Poison(batch, std::move(err)));
    }
    // The refused write's file is of no use; a leftover goes with the
    // pending layer at the next start.
    (void)ops_.osRemove(pending_path);
    return merrors::Fail(std::move(err));
  };

  auto checked = CheckWriteTx(tx, ns, key, ck, entry);
  if (!checked) return fail(checked.error());
  const std::string& value = checked->value;
  const TrackingBuckets* b = &checked->buckets;
  const std::optional<dbEntry>& stored = checked->stored;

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
  if (!was_premoved) collect->touched.push_back(ck);

  int64_t freed_bytes = 0;
  int64_t freed_items = 0;
  if (stored) {
    if (auto st = RemoveRecordTx(*this, tx, *b, ns, key, *stored); !st) return fail(Poison(batch, st.error()));
    freed_bytes = stored->Size;
    freed_items = 1;
  }
  auto put_all = [&]() -> merrors::Status {
    if (auto st = b->cache->Put(ck, value); !st) return st;
    if (entry.Expires()) {
      if (auto st = b->expiration->Put(entry.expirationKey(ns, key), ""); !st) return st;
    }
    if (auto st = b->eviction->Put(entry.evictionKey(ns, key), ""); !st) return st;
    auto nested = b->creation->CreateBucketIfNotExists(ns);
    if (!nested) return merrors::Fail(nested.error());
    if (auto st = (*nested)->Put(creationKey(entry.Creation, key), ""); !st) return st;
    if (auto r = cairnAddMetaInt64(tx, metaBytesKey, entry.Size); !r) return merrors::Fail(r.error());
    if (auto r = cairnAddMetaInt64(tx, metaItemsKey, 1); !r) return merrors::Fail(r.error());
    return {};
  };
  if (auto st = put_all(); !st) return fail(Poison(batch, st.error()));

  if (batch == nullptr) {
    if (auto st = syncCommitted_(local.files, {local.dirs.begin(), local.dirs.end()}); !st) {
      return merrors::Fail(st.error());
    }
  }
  // Peers hear of the item only once its record is durable.
  std::weak_ptr<mchan::Chan<std::string>> queue = committedChan_;
  tx.OnCommit([queue, ck]() {
    // A full queue drops the key: the put forwarder has fallen behind.
    if (auto q = queue.lock()) (void)q->TrySend(ck);
  });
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

void Tracking::PremoveWrites(cairn::Tx& tx, const pendingMap& batch_map, CommitBatch& batch) {
  struct Move {
    std::string ck;
    std::string from;
    std::string to;
    merrors::Result<bool> result = false;
  };
  std::vector<Move> moves;
  for (const auto& [ns, keys] : batch_map) {
    for (const auto& [key, entry] : keys) {
      if (entry.action != pendingAction::kCommit) continue;
      std::string ck = cacheKey(ns, key);
      // Only a write that its entry will not refuse moves ahead.
      if (!CheckWriteTx(tx, ns, key, ck, entry.dbEntry)) continue;
      auto [from, to] = paths_.pendingAndCommittedPaths(ns, key);
      moves.push_back({std::move(ck), std::move(from), std::move(to)});
    }
  }
  if (moves.size() < kParallelMovesMin) return;
  forEachParallel(moves.size(), kMovesPerThread, kMaxMoveThreads,
                  [&](size_t i) { moves[i].result = MoveIntoCommitted(moves[i].from, moves[i].to); });
  for (auto& m : moves) {
    if (m.result) batch.touched.push_back(m.ck);
    batch.premoved.emplace(std::move(m.ck), std::move(m.result));
  }
}

void Tracking::cairnCommitPending(pendingMap batch_map) {
  size_t entries = 0;
  for (const auto& [ns, keys] : batch_map) entries += keys.size();
  if (entries == 0) return;

  std::vector<std::string> touches;
  for (const auto& [ns, keys] : batch_map) {
    for (const auto& [key, entry] : keys) {
      if (entry.action != pendingAction::kAccess) touches.push_back(cacheKey(ns, key));
    }
  }
  intent_.Begin(touches);
  cleanup::Cleanup intent_end([&] {
    if (!touches.empty()) intent_.End();
  });

  CommitBatch batch;
  auto st = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
    PremoveWrites(tx, batch_map, batch);
    for (const auto& [ns, keys] : batch_map) {
      for (const auto& [key, entry] : keys) {
        switch (entry.action) {
          case pendingAction::kCommit: {
            auto r = cairnCommitTx(tx, ns, key, entry.dbEntry, &batch);
            if (!r && !merrors::Is(r.error(), ErrExist)) {
              logger_.Error("error from cairnCommitTx in cairnCommitPending",
                            {mlog::String("namespace", ns), mlog::String("key", key),
                             mlog::Raw("entry", entry.dbEntry.JSON()), mlog::Err(r.error())});
            }
            break;
          }
          case pendingAction::kAccess: {
            auto r = cairnAccessTx(tx, ns, key, entry.dbEntry.Access);
            if (!r) {
              logger_.Error("error from cairnAccessTx in cairnCommitPending",
                            {mlog::String("namespace", ns), mlog::String("key", key),
                             mlog::TimeField("access", entry.dbEntry.Access), mlog::Err(r.error())});
            }
            break;
          }
          case pendingAction::kDelete: {
            auto r = cairnDeleteTx(tx, ns, key, entry.dbEntry.Creation, entry.dbEntry.Rank, &batch);
            if (!r && !merrors::Is(r.error(), ErrExist)) {
              logger_.Error("error from cache.cairnDeleteTx in cairnCommitPending",
                            {mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(r.error())});
            }
            break;
          }
        }
        if (batch.poisoned) {
          return merrors::Fail(
              merrors::Errorf("entry {} {} failed after its first change", mtext::Quote(ns), mtext::Quote(key)));
        }
      }
    }
    // Item data is durable before the records that point at it.
    if (!batch.files.empty() || !batch.dirs.empty()) {
      if (auto s = syncCommitted_(batch.files, {batch.dirs.begin(), batch.dirs.end()}); !s) return s;
    }
    return {};
  });
  if (st) return;
  logger_.Error("error in cairnCommitPending", {mlog::Err(st.error())});
  RepairAfterFailedBatch(batch.touched);
}

void Tracking::RepairAfterFailedBatch(const std::vector<std::string>& touched) {
  if (touched.empty()) return;
  // The rolled-back records may point at files the batch already moved or
  // removed: such items are dropped whole, record and file.
  auto st = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
    for (const auto& ck : touched) {
      auto [ns, key] = NamespaceKeyFromCairnCacheKey(ck);
      auto r = cairnDeleteTx(tx, ns, key, mtime::Time(), 255);
      if (!r) return merrors::Fail(r.error());
      if (r->second == 0) {
        if (auto rm = ops_.osRemove(paths_.committedPath(ns, key));
            !rm && !merrors::Is(rm.error(), merrors::ErrNotExist)) {
          return rm;
        }
      }
    }
    return {};
  });
  if (!st) {
    logger_.Error("error repairing items after a failed batch in cairnCommitPending",
                  {mlog::Int("items", static_cast<int64_t>(touched.size())), mlog::Err(st.error())});
  } else {
    logger_.Warn("dropped items touched by a failed batch in cairnCommitPending",
                 {mlog::Int("items", static_cast<int64_t>(touched.size()))});
  }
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
      dbEntry unused;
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
    intent_.Begin(touches);
    auto wr = db_->Update([&](cairn::Tx& tx) -> merrors::Status {
      for (const auto& key : keys) {
        if (auto r = cairnDeleteTx(tx, ns, key, mtime::Time(), 255); !r) return merrors::Fail(r.error());
      }
      return {};
    });
    if (!touches.empty()) intent_.End();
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
