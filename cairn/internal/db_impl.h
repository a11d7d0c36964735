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
#include "cairn/db.h"
#include "cairn/internal/file.h"
#include "cairn/internal/freelist.h"
#include "cairn/internal/page.h"
#include "cairn/internal/rwlock.h"
#include "cairn/internal/tx_impl.h"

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
  void freePages();
  void removeTx(TxImpl* tx);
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
  TxImpl* rwtx_ = nullptr;
  std::vector<TxImpl*> txs_;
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
