// TxImpl: the state of a transaction (cairn/tx.h) and the engine's
// operations on it: page access within the snapshot, allocation, the
// commit's writing steps and the consistency check.
//
// The public Tx's methods forward to the methods of the same names here;
// the engine holds TxImpl pointers and calls them directly.
//
// Engine-internal. Thread-safety: that of Tx.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cairn/internal/bucket_impl.h"
#include "cairn/internal/page.h"
#include "cairn/tx.h"

namespace spedra::cairn {

class DBImpl;
class Node;

class TxImpl final : public Tx {
 public:
  TxImpl() = default;
  ~TxImpl() override;

  // The txid: of the last commit in a read transaction, that + 1 in a
  // write transaction.
  int64_t ID() const { return static_cast<int64_t>(meta_.txid); }
  // The handle; nullptr once the transaction is closed.
  DBImpl* DB() const { return db_; }
  // High-water mark × page size.
  int64_t Size() const;
  bool Writable() const { return writable_; }

  // A cursor over the top-level bucket names.
  cairn::Cursor Cursor();
  TxStats Stats() const { return stats_; }

  // The top-level bucket operations (see Bucket for results and errors).
  BucketImpl* Bucket(std::string_view name);
  Result<BucketImpl*> CreateBucket(std::string_view name);
  Result<BucketImpl*> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  // fn(name, bucket) for every top-level key in order (bucket nullptr for
  // a key that names no bucket); the first error of fn is returned.
  Status ForEach(const std::function<Status(std::string_view name, cairn::Bucket* b)>& fn);

  // fn runs on the committing thread after a successful commit, in
  // registration order; never after a rollback.
  void OnCommit(std::function<void()> fn);
  // fn runs right before the meta page is written (see Tx).
  void BeforeCommitPoint(std::function<Status()> fn);

  // ErrTxClosed, ErrTxNotWritable (the transaction stays open), or a write
  // failure (the transaction is rolled back; the file keeps the previous
  // commit). When only the data sync after the meta page failed, the commit
  // is visible (readers see it) but may not survive a power loss: the error
  // is returned, the transaction is closed without rollback and the commit
  // handlers do not run.
  Status Commit();
  // ErrTxClosed when already finished.
  Status Rollback();

  // A complete database image of high-water mark × page size bytes.
  Result<int64_t> WriteTo(const Writer& w);
  Status Copy(const Writer& w);
  // Writes the image to path (created or truncated, with mode).
  Status CopyFile(const std::string& path, uint32_t mode);

  // Consistency check of the snapshot: every problem found, in order of
  // discovery (empty for a sound database). Runs on the calling thread. A
  // read transaction takes the free ids from its own snapshot's free-list
  // page; when the file keeps none (NoFreelistSync) and another writer may
  // run, the free and unreachable page checks are skipped.
  std::vector<Error> Check();

  // Information on page id; nullopt at or above the high-water mark.
  Result<std::optional<PageInfo>> Page(int64_t id);

  // The first damage a read path without an error return met.
  const std::optional<Error>& Err() const { return err_; }

 private:
  friend class DBImpl;
  friend class BucketImpl;
  friend class CursorImpl;
  friend class Node;

  void init(DBImpl* db, bool writable);
  bool closed() const { return db_ == nullptr; }
  PageRef page(Pgid id) const;
  Result<uint8_t*> allocate(size_t count);
  void freePage(Pgid id);
  void forEachPage(Pgid pgid, int depth, const std::function<void(const PageRef&, int)>& fn,
                   std::unordered_map<Pgid, bool>& seen);
  // Whether id is free or pending in this transaction's view.
  bool freedInView(Pgid id);
  // The free and pending ids this transaction's snapshot records; nullopt
  // when it cannot know them.
  std::optional<std::vector<Pgid>> freedIds();
  void rollback();
  void nonPhysicalRollback();
  void close();
  Status commitFreelist();
  Status write();
  // *written: the meta page reached the file (only its sync may have failed).
  Status writeMeta(bool* written);
  void checkBucket(BucketImpl* b, std::unordered_map<Pgid, bool>& reachable,
                   const std::unordered_map<Pgid, bool>& freed, const std::function<void(Error)>& report);
  void checkPages(Pgid id, int depth, std::unordered_map<Pgid, bool>& reachable,
                  const std::unordered_map<Pgid, bool>& freed, const std::function<void(Error)>& report,
                  std::vector<std::string_view>& nested);
  void check(const std::function<void(Error)>& report);
  void noteCorrupt(const Error& err);

  // Memory owned by the transaction.
  std::string_view Own(std::string_view bytes);
  Node* newNode(BucketImpl* b);
  BucketImpl* newBucket();

  bool writable_ = false;
  bool managed_ = false;
  DBImpl* db_ = nullptr;
  Meta meta_;
  uint32_t pageSize_ = 0;
  BucketImpl* root_ = nullptr;
  std::unordered_map<Pgid, std::unique_ptr<uint8_t[]>> pages_;
  TxStats stats_;
  std::vector<std::function<void()>> commitHandlers_;
  std::vector<std::function<Status()>> beforeCommitPoint_;
  // Pages of the map below this id may be read: the high-water mark of the
  // commit the transaction started from (its own once its pages are
  // written).
  Pgid map_limit_ = 0;
  std::optional<Error> err_;

  std::vector<std::unique_ptr<char[]>> owned_;
  // The unused end of the last shared block of owned_.
  char* ownNext_ = nullptr;
  size_t ownLeft_ = 0;
  std::vector<std::unique_ptr<Node>> nodes_owned_;
  std::vector<std::unique_ptr<BucketImpl>> buckets_owned_;
};

}  // namespace spedra::cairn
