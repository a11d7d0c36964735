// DBImpl: the state of an open database (cairn/db.h): the file, its lock,
// the map, the free list, the open transactions and the locks between
// them, in the order that cairn/db.h gives.
//
// The public DB's methods forward to the methods of the same names here;
// the engine holds DBImpl pointers and calls them directly.
//
// Engine-internal. Thread-safety: that of DB; each lock below names what
// it guards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cairn/bucket.h"
#include "cairn/cursor.h"
#include "cairn/db.h"
#include "cairn/internal/file.h"
#include "cairn/internal/freelist.h"
#include "cairn/internal/page.h"
#include "cairn/internal/rwlock.h"
#include "cairn/internal/tx_impl.h"
#include "pkg/msync/mutex.h"

namespace spedra::cairn {

inline constexpr uint64_t maxMapSize = 0xFFFFFFFFFFFFull;
inline constexpr uint64_t maxMmapStep = 1ull << 30;
inline constexpr std::chrono::nanoseconds flockRetryTimeout = std::chrono::milliseconds(50);

class DBImpl final : public DB {
 public:
  DBImpl() = default;
  ~DBImpl() override;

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

 private:
  // Update and View: fn in a managed transaction, committed (writable) or
  // rolled back at the end; an abort inside fn rolls back first.
  Status RunManaged(bool writable, const TxFunc& fn);

  friend Result<std::unique_ptr<DB>> Open(const std::string&, uint32_t, const Options*);
  friend class TxImpl;
  friend class BucketImpl;
  friend class Node;
  friend class CursorImpl;
  friend class DBTestPeer;
  struct BatchRun;

  Meta meta() const;
  // A page of the map below limit; ErrCorrupt outside the map or the file.
  PageRef page(Pgid id, Pgid limit) const;
  Result<std::pair<Pgid, uint8_t*>> allocate(TxImpl* tx, size_t count);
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
  Result<std::unique_ptr<TxImpl>> beginTx();
  Result<std::unique_ptr<TxImpl>> beginRWTx();
  void freePages() SPEDRA_REQUIRES(metalock_);
  void removeTx(TxImpl* tx);
  Status close();
  std::unique_ptr<uint8_t[]> getPoolPage();
  void putPoolPage(std::unique_ptr<uint8_t[]> p);

  // The locks, in the order of cairn/db.h. The writer and map locks may be
  // released by another thread than the one that took them (a transaction
  // may end on another thread), so they are plain handoff locks outside
  // the compile-time analysis; what they guard is said in words.
  HandoffLock rwlock_;     // the one write transaction
  msync::Mutex metalock_;  // the current meta and the open read transactions
  msync::CondVar txs_cv_;  // txs_ changed
  RWLock mmaplock_;        // data_, datasz_ and the pages they map
  mutable msync::SharedMutex statlock_;

  // Set by Open, then constant until close (which runs under every lock).
  std::string path_;
  OpenFileFunc openFile_;
  std::unique_ptr<File> file_;
  uint32_t pageSize_ = 0;
  bool opened_ = false;
  bool readOnly_ = false;

  // The map: replaced under the map lock taken exclusively.
  const uint8_t* data_ = nullptr;
  std::atomic<uintptr_t> info_data_{0};  // data_, for Info() without the map lock
  int64_t datasz_ = 0;
  // Bytes of the file at the last map: pages below this are readable.
  int64_t mapped_file_size_ = 0;

  // The writer's: under the writer lock.
  int64_t filesz_ = 0;
  TxImpl* rwtx_ = nullptr;
  std::unique_ptr<Freelist> freelist_;

  std::vector<TxImpl*> txs_ SPEDRA_GUARDED_BY(metalock_);
  cairn::Stats stats_ SPEDRA_GUARDED_BY(statlock_);

  // Loaded once (Open, or a rollback's reload), under the writer lock too.
  std::mutex freelistLoadMu_;
  bool freelistLoaded_ = false;

  msync::Mutex poolMu_;
  std::vector<std::unique_ptr<uint8_t[]>> pagePool_ SPEDRA_GUARDED_BY(poolMu_);

  // The 64 bytes of the last meta record meta() found valid: the same bytes
  // validate again without recomputing the checksum for every transaction.
  mutable msync::Mutex metaCacheMu_;
  mutable uint8_t validMeta_[metaRecordSize] SPEDRA_GUARDED_BY(metaCacheMu_) = {};
  mutable bool validMetaSet_ SPEDRA_GUARDED_BY(metaCacheMu_) = false;

  msync::Mutex batchMu_;
  std::shared_ptr<BatchRun> batch_ SPEDRA_GUARDED_BY(batchMu_);
};

}  // namespace spedra::cairn
