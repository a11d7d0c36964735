// Tx: one transaction of the tracking database.
//
// A read transaction is a consistent snapshot as of the last commit before
// it began; a write transaction is also the private workspace from which
// changes reach the file in one atomic step (Commit). Transactions come
// from DB::Begin, or are handed to the callback of DB::Update / View /
// Batch, which commit or roll back themselves (calling Commit or Rollback
// inside such a callback aborts the process).
//
// Keys and values read through a transaction are views valid until it ends.
// A damaged file met by a read path is reported by the operation's error
// where it has one, else by Err(); a write transaction that met damage
// refuses to commit (Commit returns that error and rolls back).
//
// Destroying an open Tx rolls it back. A Tx must not outlive its DB.
//
// Thread-safety: a transaction and everything taken from it (buckets,
// cursors, views) is used by one thread at a time. Read transactions on
// different threads run in parallel with the one write transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cairn/bucket.h"
#include "cairn/cursor.h"
#include "cairn/errors.h"

namespace spedra::cairn {

class DB;

struct TxStats {
  int64_t PageCount = 0;
  int64_t PageAlloc = 0;
  int64_t CursorCount = 0;
  int64_t NodeCount = 0;
  int64_t NodeDeref = 0;
  int64_t Rebalance = 0;
  int64_t RebalanceTime = 0;  // nanoseconds
  int64_t Split = 0;
  int64_t Spill = 0;
  int64_t SpillTime = 0;  // nanoseconds
  int64_t Write = 0;
  int64_t WriteTime = 0;  // nanoseconds
  // What a commit's WriteTime went to, and the pages it wrote by kind
  // (overflow pages counted): how much of a commit the disk takes.
  int64_t LeafPages = 0;
  int64_t BranchPages = 0;
  int64_t FreelistPages = 0;
  int64_t PageWriteTime = 0;          // nanoseconds: the pages' writes
  int64_t DataSyncTime = 0;           // nanoseconds: their sync
  int64_t BeforeCommitPointTime = 0;  // nanoseconds: the BeforeCommitPoint functions
  int64_t MetaTime = 0;               // nanoseconds: the meta page's write and sync
  int64_t Grow = 0;                   // file growth steps
  int64_t GrowTime = 0;               // nanoseconds: their resize and sync

  TxStats Sub(const TxStats& other) const;
  void add(const TxStats& other);
};

struct PageInfo {
  int64_t ID = 0;
  std::string Type;
  int64_t Count = 0;
  int64_t OverflowCount = 0;
};

// Receives a snapshot copy chunk by chunk; an error stops the copy.
using Writer = std::function<Status(std::string_view chunk)>;

class Tx {
 public:
  // Rolls an open transaction back.
  virtual ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The txid: of the last commit in a read transaction, that + 1 in a
  // write transaction.
  int64_t ID() const;
  // The handle; nullptr once the transaction is closed.
  cairn::DB* DB() const;
  // High-water mark × page size.
  int64_t Size() const;
  bool Writable() const;

  // A cursor over the top-level bucket names.
  cairn::Cursor Cursor();
  TxStats Stats() const;

  // The top-level bucket operations (see Bucket for results and errors).
  cairn::Bucket* Bucket(std::string_view name);
  Result<cairn::Bucket*> CreateBucket(std::string_view name);
  Result<cairn::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  // fn(name, bucket) for every top-level key in order (bucket nullptr for
  // a key that names no bucket); the first error of fn is returned.
  Status ForEach(const std::function<Status(std::string_view name, cairn::Bucket* b)>& fn);

  // fn runs on the committing thread after a successful commit, in
  // registration order; never after a rollback.
  void OnCommit(std::function<void()> fn);
  // fn runs on the committing thread once the transaction's pages are
  // written and synced, right before its meta page (the commit point), in
  // registration order: durability work of the caller's own, started
  // beside the transaction, is waited for there instead of before the
  // page writes. An error of fn rolls the transaction back (the file keeps
  // the previous commit) and is Commit's result; the later ones then do
  // not run, nor does any when the transaction ends before its pages are
  // written.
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
  const std::optional<Error>& Err() const;

  // Extra open flags for the read of the file in WriteTo.
  int WriteFlag = 0;

 protected:
  // Only the engine makes transactions (TxImpl).
  Tx() = default;
};

}  // namespace spedra::cairn
