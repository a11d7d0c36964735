// DB: an open tracking database, one file of fixed-size pages read through
// a shared read-only memory map and changed by copy-on-write transactions.
//
//   auto db = cairn::Open(path, 0664, &opts);          // Result<unique_ptr<DB>>
//   Status st = (*db)->Update([&](cairn::Tx& tx) -> Status {
//     auto b = tx.CreateBucketIfNotExists("cache");
//     if (!b) return merrors::Fail(b.error());
//     return (*b)->Put("key", "value");
//   });
//   (*db)->View([&](cairn::Tx& tx) -> Status {
//     if (auto* b = tx.Bucket("cache")) { auto v = b->Get("key"); ... }
//     return {};
//   });
//
// The API in brief (every error is a merrors::Error tagged with a sentinel
// of cairn/errors.h: test with merrors::Is(err, cairn::ErrBucketNotFound)):
//   Open(path, mode, &opts) -> Result<unique_ptr<DB>>; DB::Close, Update,
//   View, Batch, Begin(writable) -> Result<unique_ptr<Tx>>, Stats, Sync.
//   Tx: Bucket(name) -> Bucket* (nullptr when missing), CreateBucket,
//   CreateBucketIfNotExists -> Result<Bucket*>, DeleteBucket, ForEach,
//   Cursor, OnCommit, Commit, Rollback, Check -> vector<Error>, WriteTo,
//   CopyFile, ID, Size, Err.
//   Bucket: Get -> optional<string_view>, Put, Delete, Nested(name),
//   CreateBucket[IfNotExists], DeleteBucket, Cursor, ForEach, Sequence,
//   SetSequence, NextSequence, Stats.
//   Cursor: First/Last/Next/Prev/Seek -> Pair{optional key, optional value}
//   (no key = no pair; no value = a nested bucket), Delete.
// Keys and values handed out are views valid until the transaction ends.
// Destroying a DB waits for its transactions to finish; a Tx must not
// outlive its DB.
//
// One write transaction runs at a time; any number of read transactions run
// beside it, each on its own snapshot. A write transaction that grows the
// map waits until every open read transaction has ended, and new readers
// wait behind it: a thread must never hold a read transaction while it runs
// a write transaction, nor call Close while holding a transaction.
//
// The file seam: Options::OpenFile replaces the operating system's open; the
// returned File (cairn/internal/file.h) receives every write, sync,
// truncate and size query of the data file, and its Fd() serves the lock
// and the map.
//
// Thread-safety: Begin, Update, View, Batch, Sync, Stats, Info and Close may
// be called from any thread. The public settings (StrictMode ... AllocSize)
// are changed by the owner only while no transaction runs.
//
// Lock order (cairn/internal/db_impl.h holds the locks): a thread that
// holds one lock takes only locks further down this list. The writer lock
// (held by the write transaction from Begin to its end, and by Close);
// the free-list load guard (the first load may scan the file in a read
// transaction); the meta lock (the current meta and the list of open
// transactions); the map lock (shared by every read transaction for its
// whole life, exclusive while the map is replaced and in Close); the
// statistics lock. A read transaction takes the meta lock before the map
// lock when it begins, and only after letting the map lock go when it
// ends, so a remap that waits for the readers never waits for a reader
// that waits for the meta lock. The batch lock (the gathering batch) is
// taken alone and before the batch's own trigger lock; the page-buffer
// pool and the last-valid-meta cache have leaf locks. No lock of the
// engine is held while it calls back into the caller's code, except that a
// transaction function runs inside its transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cairn/bucket.h"
#include "cairn/cursor.h"
#include "cairn/errors.h"
#include "cairn/tx.h"

namespace spedra::cairn {

inline constexpr int DefaultMaxBatchSize = 1000;
inline constexpr std::chrono::nanoseconds DefaultMaxBatchDelay = std::chrono::milliseconds(10);
inline constexpr int64_t DefaultAllocSize = 16 * 1024 * 1024;

// The data file as the engine reaches it (cairn/internal/file.h).
class File;
// open(2) flags (O_RDONLY, O_RDWR, O_CREAT, O_TRUNC ...) and creation mode.
using OpenFileFunc =
    std::function<merrors::Result<std::unique_ptr<File>>(const std::string& path, int flags, uint32_t mode)>;

// The operating system's page size, read once.
int defaultPageSize();

struct Options {
  // How long Open keeps retrying the file lock; 0 = for ever.
  std::chrono::nanoseconds Timeout{0};
  bool NoGrowSync = false;
  // Commits write no free-list page; the list is rebuilt by a scan at open.
  bool NoFreelistSync = false;
  // "hashmap" or anything else for the sorted array.
  std::string FreelistType = "array";
  bool ReadOnly = false;
  int MmapFlags = 0;
  int64_t InitialMmapSize = 0;
  // Page size of a new file; 0 = the operating system's.
  int PageSize = 0;
  bool NoSync = false;
  // Replaces the operating system's open (see cairn/internal/file.h).
  OpenFileFunc OpenFile;
};

// The shared defaults; copy before changing fields.
extern const Options DefaultOptions;

struct Stats {
  int64_t FreePageN = 0;
  int64_t PendingPageN = 0;
  int64_t FreeAlloc = 0;
  int64_t FreelistInuse = 0;
  int64_t TxN = 0;
  int64_t OpenTxN = 0;
  cairn::TxStats TxStats;

  cairn::Stats Sub(const cairn::Stats* other) const;
};

struct Info {
  uintptr_t Data = 0;
  int PageSize = 0;
};

using TxFunc = std::function<Status(Tx&)>;

class DB;
// Opens (creating when missing, with mode) and maps the database file.
Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options* options = nullptr);

class DB {
 public:
  // Waits for the open transactions, then closes.
  virtual ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the open transactions, then unmaps, unlocks and closes.
  Status Close();
  const std::string& Path() const;
  std::string String() const;
  std::string GoString() const;
  bool IsReadOnly() const;

  // ErrDatabaseNotOpen, ErrDatabaseReadOnly (writable on a read-only DB).
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a write transaction and commits it; fn's error rolls back
  // and is returned.
  Status Update(const TxFunc& fn);
  // Runs fn in a read transaction.
  Status View(const TxFunc& fn);
  // Like Update, but gathers concurrent callers into one transaction; fn
  // may run more than once, so it must be idempotent.
  Status Batch(const TxFunc& fn);

  Status Sync();
  cairn::Stats Stats() const;
  cairn::Info Info() const;

  bool StrictMode = false;
  bool NoSync = false;
  bool NoFreelistSync = false;
  std::string FreelistType;
  bool NoGrowSync = false;
  int MmapFlags = 0;
  int MaxBatchSize = DefaultMaxBatchSize;
  std::chrono::nanoseconds MaxBatchDelay = DefaultMaxBatchDelay;
  int64_t AllocSize = DefaultAllocSize;

 protected:
  // Only Open makes a DB (DBImpl).
  DB() = default;
};

}  // namespace spedra::cairn
