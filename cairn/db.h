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
// returned File (cairn/file.h) receives every write, sync, truncate and size
// query of the data file, and its Fd() serves the lock and the map.
//
// Thread-safety: Begin, Update, View, Batch, Sync, Stats, Info and Close may
// be called from any thread. The public settings (StrictMode ... AllocSize)
// are changed by the owner only while no transaction runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cairn/bucket.h"
#include "cairn/cursor.h"
#include "cairn/errors.h"
#include "cairn/file.h"
#include "cairn/freelist.h"
#include "cairn/page.h"
#include "cairn/rwlock.h"
#include "cairn/tx.h"

namespace spedra::cairn {

inline constexpr int DefaultMaxBatchSize = 1000;
inline constexpr std::chrono::nanoseconds DefaultMaxBatchDelay = std::chrono::milliseconds(10);
inline constexpr int64_t DefaultAllocSize = 16 * 1024 * 1024;
inline constexpr uint64_t maxMapSize = 0xFFFFFFFFFFFFull;
inline constexpr uint64_t maxMmapStep = 1ull << 30;
inline constexpr std::chrono::nanoseconds flockRetryTimeout = std::chrono::milliseconds(50);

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
  // Replaces the operating system's open (see cairn/file.h).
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
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the open transactions, then unmaps, unlocks and closes.
  Status Close();
  const std::string& Path() const { return path_; }
  std::string String() const;
  std::string GoString() const;
  bool IsReadOnly() const { return readOnly_; }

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

 private:
  // Update and View: fn in a managed transaction, committed (writable) or
  // rolled back at the end; an abort inside fn rolls back first.
  Status RunManaged(bool writable, const TxFunc& fn);

  friend Result<std::unique_ptr<DB>> Open(const std::string&, uint32_t, const Options*);
  friend class Tx;
  friend class cairn::Bucket;
  friend class Node;
  friend class Cursor;
  friend class DBTestPeer;
  struct BatchRun;

  DB() = default;

  Meta meta() const;
  // A page of the map below limit; ErrCorrupt outside the map or the file.
  PageRef page(Pgid id, Pgid limit) const;
  Result<std::pair<Pgid, uint8_t*>> allocate(Tx* tx, size_t count);
  Status grow(int64_t size);
  Status mmap(int64_t minsz);
  Status munmap();
  Result<int64_t> mmapSize(int64_t size) const;
  Status init();
  Status flock(bool exclusive, std::chrono::nanoseconds timeout);
  Status funlock();
  Result<std::vector<Pgid>> freepages();
  Status loadFreelist();
  bool hasSyncedFreelist() const { return meta().freelist != pgidNoFreelist; }
  Result<std::unique_ptr<Tx>> beginTx();
  Result<std::unique_ptr<Tx>> beginRWTx();
  void freePages();
  void removeTx(Tx* tx);
  Status close();
  std::unique_ptr<uint8_t[]> getPoolPage();
  void putPoolPage(std::unique_ptr<uint8_t[]> p);

  std::string path_;
  OpenFileFunc openFile_;
  std::unique_ptr<File> file_;
  const uint8_t* data_ = nullptr;
  std::atomic<uintptr_t> info_data_{0};  // data_, for Info() without the map lock
  int64_t datasz_ = 0;
  int64_t filesz_ = 0;
  // Bytes of the file at the last map: pages below this are readable.
  int64_t mapped_file_size_ = 0;
  uint32_t pageSize_ = 0;
  bool opened_ = false;
  bool readOnly_ = false;
  Tx* rwtx_ = nullptr;
  std::vector<Tx*> txs_;
  cairn::Stats stats_;
  std::unique_ptr<Freelist> freelist_;
  bool freelistLoaded_ = false;
  std::mutex freelistLoadMu_;
  std::mutex poolMu_;
  // The 64 bytes of the last meta record meta() found valid: the same bytes
  // validate again without recomputing the checksum for every transaction.
  mutable std::mutex metaCacheMu_;
  mutable uint8_t validMeta_[metaRecordSize] = {};
  mutable bool validMetaSet_ = false;
  std::vector<std::unique_ptr<uint8_t[]>> pagePool_;
  std::mutex batchMu_;
  std::shared_ptr<BatchRun> batch_;

  HandoffLock rwlock_;
  std::mutex metalock_;
  std::condition_variable txs_cv_;  // txs_ changed; with metalock_
  RWLock mmaplock_;
  mutable std::shared_mutex statlock_;
};

}  // namespace spedra::cairn
