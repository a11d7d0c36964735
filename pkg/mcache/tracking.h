// Tracking: the tracking transactions of the cache store. Every change of
// the tracking database (cachedb/cairn.db, records.h) goes through here:
// reading a record, committing a batch of pending actions in one write
// transaction (records, index keys, counters, and the move of each finished
// write's file from the pending layer into the committed layer), deleting a
// record with its committed file, dropping a namespace, access times, the
// "meta" counters and values, and the repair of what a failed batch or a
// crash left.
//
// Files move between layers only here: a write's file moves into the
// committed layer inside the transaction that commits its record, and a
// committed file is removed inside the transaction that deletes its record.
// Both happen before the transaction commits, so they are recorded first in
// the intent log (intent.h). A batch that fails for a passing reason (no
// space, an I/O error) moves the files it moved back into the pending
// layer and hands its entries back to be queued again (BatchOutcome); only
// an entry that is itself invalid is dropped, record and file together.
// A record that does not decode never blocks the removal of its item.
//
// Thread-safety: every method may be called from any thread, with or
// without the store's pendingLock held; none of them takes it, and nothing
// inside a tracking transaction may (lock order: pendingLock, then the
// engine's transactions, then the intent log's mutex). The engine runs one
// write transaction at a time and any number of read transactions beside
// it; a caller never holds a read transaction while it runs a write one.
// The store's FileOps and syncCommitted are set before the store is shared.
// A CommitBatch belongs to the thread running its transaction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cairn/db.h"
#include "pkg/i15n/instrumentation.h"
#include "pkg/mcache/file_ops.h"
#include "pkg/mcache/intent.h"
#include "pkg/mcache/item_paths.h"
#include "pkg/mcache/records.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/mtime/time.h"

namespace spedra::mcache {

class CacheTestPeer;
class BatchSync;

// namespace -> key -> queued action: the batch of one commit.
using PendingMap = std::unordered_map<std::string, std::unordered_map<std::string, PendingEntry>>;

// Whether an error is one that may pass (no space, quota, I/O, memory, too
// many open files, a busy or read-only file system): the work is kept and
// tried again rather than dropped.
bool IsTransient(const merrors::Error& err);
// Whether such an error may come from a full disk (no space, quota, an I/O
// error, or the database engine's own error): the retry then asks for an
// eviction pass first. Too many open files, memory and the like do not.
bool MayBeForWantOfSpace(const merrors::Error& err);

// What a batch works out for one of its writes before it applies the
// entries: the item's two paths, what the checks that could refuse it
// found (the encoded record and the record it replaces), and, when the
// batch moves its writes' files side by side, the move's result.
struct PreparedWrite {
  // The cache key, once the checks have passed.
  std::string ck;
  std::string pending;
  std::string committed;
  // Empty when a check refused the write (checkError).
  std::string value;
  std::optional<DBEntry> stored;
  // The stored value when it does not decode: the write replaces it.
  std::optional<std::string> undecodable;
  std::optional<merrors::Error> checkError;
  // Whether new directories were made, or the move's error; none when the
  // entry moves its file itself.
  std::optional<merrors::Result<bool>> moved;
};

// What one batch commit collects while it applies its entries: the files
// it moved into the committed layer and their directories (made durable
// before the transaction commits), the writes whose files it moved (moved
// back if the transaction then fails), the entries a passing failure keeps
// for the next batch, and whether an entry failed after its first change
// (the batch is then rolled back).
struct CommitBatch {
  std::vector<std::string> files;
  std::set<std::string> dirs;
  struct Moved {
    std::string ck;
    std::string pending;
    std::string committed;
  };
  std::vector<Moved> moved;
  // Items whose committed file a delete removed (cache keys).
  std::vector<std::string> removed;
  // Entries that failed for a passing reason before their first change.
  PendingMap retry;
  // Whether a kept entry failed in a way that more free space may mend.
  bool wantsSpace = false;
  bool poisoned = false;
  // The entry that poisoned the batch (cache key).
  std::string poisonedKey;
  // The batch's writes worked out ahead of their entries, by cache key.
  std::unordered_map<std::string, PreparedWrite> prepared;
  // The changes of the two "meta" counters, added once for the whole
  // batch (whenever an entry changed a record, so that a counter that
  // does not read is rewritten as a commit of one entry would).
  int64_t bytesDelta = 0;
  int64_t itemsDelta = 0;
  bool countsChanged = false;
  // Cache keys of the writes committed, offered to the committed-keys
  // queue once the transaction has committed.
  std::vector<std::string> committedKeys;

  // A file now at `file` in the committed layer; with created_dirs its new
  // parent directories up to the layer are synced too.
  void NoteMoved(const std::string& file, const std::string& committed_layer, bool created_dirs);
  // An entry kept for the next batch after it failed with `err`.
  void NoteRetry(const std::string& ns, const std::string& key, const PendingEntry& entry, const merrors::Error& err);
};

// Where one batch commit's time went (nanoseconds, read from a few clock
// reads per batch and the engine's commit figures), and what it made the
// disk do: to tell a slow disk from slow work.
struct BatchTimes {
  // Encoding the records and the intent lines.
  int64_t prepare = 0;
  // The intent's write and its sync.
  int64_t intent = 0;
  // Inside the transaction before its commit: checks, renames, records;
  // `checks` and `moves` are the parts of it that run before the records
  // (the moves side by side).
  int64_t build = 0;
  int64_t checks = 0;
  int64_t moves = 0;
  // The engine's commit: rebalance and spill of the changed nodes, growth
  // of the file (resize and full sync), the pages' writes and their sync,
  // the wait for the files' and directories' syncs at the commit point,
  // the meta page; `commit` is the whole of it.
  int64_t commit = 0;
  int64_t spill = 0;
  int64_t grow = 0;
  int64_t pageWrite = 0;
  int64_t pageSync = 0;
  int64_t itemSyncWait = 0;
  int64_t meta = 0;
  // How long the files' and directories' syncs ran (beside the engine's
  // page writes).
  int64_t itemSync = 0;
  int64_t filesSynced = 0;
  int64_t dirsSynced = 0;
  int64_t leafPages = 0;
  int64_t branchPages = 0;
  int64_t freelistPages = 0;
  int64_t grows = 0;

  // Every figure above, for sums and means over batches.
  static constexpr std::array<int64_t BatchTimes::*, 19> Fields() {
    return {&BatchTimes::prepare,     &BatchTimes::intent,        &BatchTimes::build,        &BatchTimes::checks,
            &BatchTimes::moves,       &BatchTimes::commit,        &BatchTimes::spill,        &BatchTimes::grow,
            &BatchTimes::pageWrite,   &BatchTimes::pageSync,      &BatchTimes::itemSyncWait, &BatchTimes::meta,
            &BatchTimes::itemSync,    &BatchTimes::filesSynced,   &BatchTimes::dirsSynced,   &BatchTimes::leafPages,
            &BatchTimes::branchPages, &BatchTimes::freelistPages, &BatchTimes::grows};
  }
  BatchTimes& operator+=(const BatchTimes& o) {
    for (auto f : Fields()) this->*f += o.*f;
    return *this;
  }
  // Each figure divided by `n` (> 0).
  BatchTimes Per(int64_t n) const {
    BatchTimes out;
    for (auto f : Fields()) out.*f = this->*f / n;
    return out;
  }
};

// The end of a batch commit: the entries to queue again (their files in
// the pending layer), and the bytes an eviction pass should free first.
struct BatchOutcome {
  PendingMap retry;
  uint64_t spaceWanted = 0;
  BatchTimes times;
  bool Failed() const { return !retry.empty(); }
};

class Tracking {
 public:
  // paths and ops outlive the Tracking (the store owns all three).
  Tracking(const ItemPaths& paths, const FileOps& ops, mlog::Logger logger,
           std::shared_ptr<mchan::Chan<std::string>> committedChan, i15n::I15N& instrm);
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

  // Opens dir/cachedb/cairn.db (its directory made when missing) and
  // creates the five buckets that are missing.
  merrors::Status cairnNew();
  // Repairs the items that the intent log names after a crash. An item
  // whose committed file, or whose file in `previousPending` (the pending
  // layer of the interrupted run, moved aside), is what a logged write was
  // to give it is rolled forward to that record; one whose committed file
  // matches its record stays; the rest go, record and file.
  merrors::Status RecoverInterruptedBatches(const std::string& previousPending);
  merrors::Status Close();

  cairn::DB& db() { return *db_; }
  IntentLog& intent() { return intent_; }

  // Fails for a namespace or key that cannot be tracked (validateNamespaceKey).
  merrors::Result<std::optional<DBEntry>> cairnEntry(std::string_view ns, std::string_view key);
  // (change of bytes, change of items). Everything that can refuse the
  // entry is checked before its first change. Without a batch the moved
  // file is synced before returning.
  merrors::Result<std::pair<int64_t, int64_t>> cairnCommitTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                                             const DBEntry& entry, CommitBatch* batch = nullptr);
  // Applies every entry in one write transaction; errors are logged.
  // Entries that failed for a passing reason, or all of them when the
  // transaction itself failed, come back in the outcome.
  BatchOutcome cairnCommitPending(PendingMap pending);
  // (bytes freed, items freed). Unconditional with an unset creation and
  // rank 255. The committed file is removed before the record, so a
  // failed removal leaves both.
  merrors::Result<std::pair<int64_t, int64_t>> cairnDeleteTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                                             const mtime::Time& creation, uint8_t rank,
                                                             CommitBatch* batch = nullptr);
  merrors::Status cairnAccessTx(cairn::Tx& tx, std::string_view ns, std::string_view key, const mtime::Time& access);
  // The namespace's records and committed files in batches of 1000, then
  // its nested "creation" bucket.
  merrors::Status cairnDeleteNamespace(std::string_view ns);
  merrors::Result<int64_t> cairnAddMetaInt64(cairn::Tx& tx, std::string_view key, int64_t amount);
  merrors::Result<int64_t> cairnGetMetaInt64(cairn::Tx& tx, std::string_view key);
  // Sets the gauges "bytes_stored" and "files_stored" from the counters.
  void cairnUpdateMetrics();

  // ErrNotExist when absent or empty.
  merrors::Result<std::string> Meta(std::string_view key);
  merrors::Status SetMeta(std::string_view key, std::string_view value);
  merrors::Status MetaJSON(std::string_view key, nlohmann::json& destination);
  merrors::Status SetMetaJSON(std::string_view key, const nlohmann::json& value);

 private:
  friend class CacheTestPeer;

  // Works out the paths and the encoded records of a batch's writes, for
  // its intent and its entries (CommitBatch::prepared).
  void PrepareRecords(const PendingMap& batch, CommitBatch& out);
  // Runs the checks of the prepared writes that need the transaction and,
  // for a large batch, moves the files of those that no check refuses
  // into the committed layer side by side, for the entries to find.
  void PrepareWrites(cairn::Tx& tx, const PendingMap& batch, CommitBatch& out, BatchTimes& times);
  // The end of a batch's entries inside its transaction: the counters'
  // changes, the committed keys' offer, and the sync of the moved files,
  // which runs beside the engine's page writes and is waited for before
  // the commit point.
  merrors::Status FinishBatchTx(cairn::Tx& tx, CommitBatch& batch, BatchSync& sync);
  // Offers the keys to the committed-keys queue once tx has committed.
  void OfferOnCommit(cairn::Tx& tx, std::vector<std::string> keys);
  // The move of a write's file into the committed layer (directories made
  // when missing; a source that is gone counts as moved): whether new
  // directories were made, or every error met.
  merrors::Result<bool> MoveIntoCommitted(const std::string& pending_path, const std::string& committed_path);
  // After a batch that failed to commit: moves the files it moved back into
  // the pending layer; returns the cache keys of the items that could not
  // be put back, which are then dropped whole (DropItems).
  std::vector<std::string> MoveBack(const CommitBatch& batch);
  void DropItems(const std::vector<std::string>& cacheKeys, std::string_view why);
  // Removes a record that does not decode, with whatever index keys it has
  // and its share of the counters; the committed file is the caller's.
  // Returns the size it counted.
  merrors::Result<int64_t> RemoveUndecodableTx(cairn::Tx& tx, std::string_view ns, std::string_view key,
                                               std::string_view value, int64_t fileSize);
  // Replaces whatever record the item has with `entry`, index keys and
  // counters included; the file is already in place.
  merrors::Status ReplaceRecordTx(cairn::Tx& tx, std::string_view ns, std::string_view key, const DBEntry& entry);

  const ItemPaths& paths_;
  const FileOps& ops_;
  const mlog::Logger logger_;
  const std::shared_ptr<mchan::Chan<std::string>> committedChan_;
  const std::shared_ptr<i15n::Gauge> metricBytesStored_;
  const std::shared_ptr<i15n::Gauge> metricFilesStored_;
  // Replaceable: tests stall or fail the sync of a batch here.
  SyncCommittedFunc syncCommitted_;
  IntentLog intent_;
  // Opened by cairnNew; the engine guards itself.
  std::unique_ptr<cairn::DB> db_;
};

}  // namespace spedra::mcache
