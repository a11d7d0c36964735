/*
 * Runs a transaction against the page file. init copies the current meta page, which fixes the
 * snapshot; page() then serves reads from the transaction's own dirty buffers first and from the
 * map otherwise. Commit rebalances and spills the tree, stores the free list, writes and syncs the
 * data pages, and only then writes the meta page that makes the commit visible. close() ends the
 * transaction and clears db_, the mark of a finished one. Damage met while reading pages travels
 * as a CorruptError, which Commit, Check and Page turn into returned errors.
 */
#include "cairn/tx.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "cairn/internal/db_impl.h"
#include "cairn/internal/node.h"
#include "cairn/internal/tx_impl.h"
#include "pkg/cleanup/cleanup.h"

namespace spedra::cairn {

namespace {

// Bounds the recursion of forEachPage and checkPages, so that a damaged file with an overlong
// chain of branch pages is reported before it exhausts the stack.
constexpr size_t kMaxCheckDepth = 128;
// Caps both a single buffer and the total of one vectored run in write(); a longer page is split
// into several buffers.
constexpr size_t kMaxWriteChunk = 0x7FFFFFFE;

// Uses the steady clock, so a change of the system time cannot yield a negative duration.
int64_t SinceNs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// The ids listed on a free-list page, bounds-checked.
std::vector<Pgid> FreelistPageIds(const PageRef& p) {
  if (!(p.flags() & freelistPageFlag)) {
    internal::ThrowCorrupt(fmt::format("invalid freelist page: {}, page type is {}", p.id(), p.typ()));
  }
  uint64_t n = p.count();
  size_t at = pageHeaderSize;
  // 0xFFFF in the header's count is a marker: the real number is then the 64-bit value right after
  // the header, and the ids start 8 bytes later.
  if (n == 0xFFFF) {
    if (p.span() < pageHeaderSize + 8) internal::ThrowCorrupt("free-list page too short");
    n = Get64(p.data() + pageHeaderSize);
    at += 8;
  }
  // Dividing the room left, instead of multiplying n by 8, keeps a huge damaged count from
  // overflowing the comparison. With 80 bytes left, 10 ids pass and 11 are refused, before any
  // memory is reserved for them.
  if (n > (p.span() - at) / 8) internal::ThrowCorrupt(fmt::format("free-list page {}: {} ids do not fit", p.id(), n));
  std::vector<Pgid> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = Get64(p.data() + at + 8 * i);
  return ids;
}

}  // namespace

// The difference between this later reading and the earlier o. A counter added to TxStats needs a
// line here and one in add, or differences and database totals leave it out.
TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d;
  d.PageCount = PageCount - o.PageCount;
  d.PageAlloc = PageAlloc - o.PageAlloc;
  d.CursorCount = CursorCount - o.CursorCount;
  d.NodeCount = NodeCount - o.NodeCount;
  d.NodeDeref = NodeDeref - o.NodeDeref;
  d.Rebalance = Rebalance - o.Rebalance;
  d.RebalanceTime = RebalanceTime - o.RebalanceTime;
  d.Split = Split - o.Split;
  d.Spill = Spill - o.Spill;
  d.SpillTime = SpillTime - o.SpillTime;
  d.Write = Write - o.Write;
  d.WriteTime = WriteTime - o.WriteTime;
  d.LeafPages = LeafPages - o.LeafPages;
  d.BranchPages = BranchPages - o.BranchPages;
  d.FreelistPages = FreelistPages - o.FreelistPages;
  d.PageWriteTime = PageWriteTime - o.PageWriteTime;
  d.DataSyncTime = DataSyncTime - o.DataSyncTime;
  d.BeforeCommitPointTime = BeforeCommitPointTime - o.BeforeCommitPointTime;
  d.MetaTime = MetaTime - o.MetaTime;
  d.Grow = Grow - o.Grow;
  d.GrowTime = GrowTime - o.GrowTime;
  return d;
}

// close() calls this under statlock_ to fold a finished writer's counters into the database's
// totals.
void TxStats::add(const TxStats& o) {
  PageCount += o.PageCount;
  PageAlloc += o.PageAlloc;
  CursorCount += o.CursorCount;
  NodeCount += o.NodeCount;
  NodeDeref += o.NodeDeref;
  Rebalance += o.Rebalance;
  RebalanceTime += o.RebalanceTime;
  Split += o.Split;
  Spill += o.Spill;
  SpillTime += o.SpillTime;
  Write += o.Write;
  WriteTime += o.WriteTime;
  LeafPages += o.LeafPages;
  BranchPages += o.BranchPages;
  FreelistPages += o.FreelistPages;
  PageWriteTime += o.PageWriteTime;
  DataSyncTime += o.DataSyncTime;
  BeforeCommitPointTime += o.BeforeCommitPointTime;
  MetaTime += o.MetaTime;
  Grow += o.Grow;
  GrowTime += o.GrowTime;
}

// A transaction dropped while still open is undone here, so the writer lock or the reader's
// registration does not outlive it.
TxImpl::~TxImpl() {
  if (closed()) return;
  managed_ = false;
  if (writable_) {
    rollback();
  } else {
    nonPhysicalRollback();
  }
}

void TxImpl::init(DBImpl* db, bool writable) {
  writable_ = writable;
  db_ = db;
  pageSize_ = db->pageSize_;
  meta_ = db->meta();
  root_ = newBucket();
  root_->bucket_ = meta_.root;
  if (writable_) meta_.txid += 1;
  // Taken before any allocation raises meta_.pgid, so pages this transaction adds are not looked
  // for in the map until they are written.
  map_limit_ = meta_.pgid;
}

int64_t TxImpl::Size() const { return static_cast<int64_t>(meta_.pgid) * pageSize_; }

cairn::Cursor TxImpl::Cursor() { return root_->Cursor(); }

// The top level is itself a bucket, root_, so these calls follow the same rules and return the
// same errors as those on nested buckets.
BucketImpl* TxImpl::Bucket(std::string_view name) { return root_->Nested(name); }
Result<BucketImpl*> TxImpl::CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
Result<BucketImpl*> TxImpl::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
Status TxImpl::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }

Status TxImpl::ForEach(const std::function<Status(std::string_view, cairn::Bucket*)>& fn) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  return root_->ForEach([&](std::string_view k, std::optional<std::string_view>) { return fn(k, root_->Nested(k)); });
}

void TxImpl::OnCommit(std::function<void()> fn) { commitHandlers_.push_back(std::move(fn)); }

void TxImpl::BeforeCommitPoint(std::function<Status()> fn) { beforeCommitPoint_.push_back(std::move(fn)); }

// Keeps the first error, since later ones may only follow from it. Once it is set, Commit rolls
// back instead of writing.
void TxImpl::noteCorrupt(const Error& err) {
  if (!err_) err_ = err;
}

// Copies bytes into blocks that belong to the transaction object. Growth of owned_ moves the
// pointers but not the blocks, so views returned earlier stay valid.
std::string_view TxImpl::Own(std::string_view bytes) {
  // Empty, yet pointing at memory, like every other owned copy.
  static constexpr char kEmpty[1] = {};
  if (bytes.empty()) return std::string_view(kEmpty);
  // Small copies share blocks (one allocation for many keys and values);
  // a large one gets its own.
  constexpr size_t kBlock = 64 * 1024;
  char* dst;
  // The limit is 65536 / 8 = 8192 bytes: a copy of 8192 still shares a block, one of 8193 gets its
  // own. Giving up the rest of a block therefore wastes at most 8191 bytes.
  if (bytes.size() > kBlock / 8) {
    owned_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
    dst = owned_.back().get();
  } else {
    // ownNext_ and ownLeft_ track the shared block separately, because owned_.back() may be a
    // large copy's own block.
    if (ownLeft_ < bytes.size()) {
      owned_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      ownNext_ = owned_.back().get();
      ownLeft_ = kBlock;
    }
    dst = ownNext_;
    ownNext_ += bytes.size();
    ownLeft_ -= bytes.size();
  }
  std::memcpy(dst, bytes.data(), bytes.size());
  return std::string_view(dst, bytes.size());
}

// The transaction owns the node; holding it by unique_ptr keeps its address fixed while the vector
// grows, so raw Node pointers stay usable.
Node* TxImpl::newNode(BucketImpl* b) {
  nodes_owned_.push_back(std::make_unique<Node>(b));
  return nodes_owned_.back().get();
}

BucketImpl* TxImpl::newBucket() {
  buckets_owned_.push_back(std::make_unique<BucketImpl>(this));
  return buckets_owned_.back().get();
}

// A dirty buffer hides the file's page of the same id, so the transaction sees its own changes.
// write() empties pages_, and from then on all reads go to the map.
PageRef TxImpl::page(Pgid id) const {
  if (!pages_.empty()) {
    auto it = pages_.find(id);
    if (it != pages_.end()) {
      const uint8_t* p = it->second.get();
      // Offset 12 holds the overflow count. With a count of 2 and 4096-byte pages the span is 3 ×
      // 4096 = 12288 bytes; widening before the addition avoids 32-bit overflow.
      return PageRef(p, (size_t{Get32(p + 12)} + 1) * pageSize_);
    }
  }
  return db_->page(id, map_limit_);
}

// Releases a page and its continuation pages under this txid, the key by which a rollback takes
// them back. For page 10 with overflow 2, pages 10, 11 and 12 are all tested before free() runs,
// so a throw here leaves the free list as it was.
void TxImpl::freePage(Pgid id) {
  PageRef p = page(id);
  for (Pgid i = id; i <= id + p.overflow(); ++i) {
    // Two references to one page in a damaged file would free it twice.
    if (db_->freelist_->freed(i)) internal::ThrowCorrupt(fmt::format("page {}: freed twice", i));
  }
  db_->freelist_->free(meta_.txid, id, p.overflow(), p.flags());
}

// Returns one buffer for count adjoining pages. The counters move only on success: 3 pages of 4096
// bytes add 3 to PageCount and 12288 to PageAlloc.
Result<uint8_t*> TxImpl::allocate(size_t count) {
  auto r = db_->allocate(this, count);
  if (!r) return merrors::Fail(r.error());
  stats_.PageCount += static_cast<int64_t>(count);
  stats_.PageAlloc += static_cast<int64_t>(count * pageSize_);
  return r->second;
}

// Visits a page before its children and throws at the first damage, unlike checkPages, which
// reports it and goes on. seen must be shared by the whole walk: it is what stops a cycle.
void TxImpl::forEachPage(Pgid pgid, int depth, const std::function<void(const PageRef&, int)>& fn,
                         std::unordered_map<Pgid, bool>& seen) {
  if (static_cast<size_t>(depth) >= kMaxCheckDepth) {
    internal::ThrowCorrupt(fmt::format("page {}: tree deeper than {} levels", pgid, kMaxCheckDepth));
  }
  if (!seen.emplace(pgid, true).second) internal::ThrowCorrupt(fmt::format("page {}: multiple references", pgid));
  PageRef p = page(pgid);
  fn(p, depth);
  if (p.IsBranch()) {
    for (uint16_t i = 0; i < p.count(); ++i) forEachPage(p.Branch(i).pgid, depth + 1, fn, seen);
  }
}

// The refusals for a closed or read-only transaction change nothing. From the err_ test on, each
// return leaves the transaction finished, by rollback() or by close().
Status TxImpl::Commit() {
  if (managed_) AssertFailed("managed tx commit not allowed");
  if (closed()) return merrors::Fail(ErrTxClosed);
  if (!writable_) return merrors::Fail(ErrTxNotWritable);
  if (err_) {
    // Changes made on top of a damaged read must not reach the file.
    Error e = *err_;
    rollback();
    return merrors::Fail(e);
  }
  try {
    auto start = std::chrono::steady_clock::now();
    // Nodes are merged before spill gives the changed ones their pages; a merge after that would
    // leave the written pages out of date.
    root_->rebalance();
    if (stats_.Rebalance > 0) stats_.RebalanceTime += SinceNs(start);

    start = std::chrono::steady_clock::now();
    if (auto st = root_->spill(); !st) {
      rollback();
      return st;
    }
    stats_.SpillTime += SinceNs(start);

    // Read only after spill, which may have moved the root to a new page.
    meta_.root.root = root_->bucket_.root;

    // The old free-list page is released before commitFreelist stores the new list, so that the
    // new list already records it. Under this txid a rollback can still take it back.
    if (meta_.freelist != pgidNoFreelist) {
      PageRef p = db_->page(meta_.freelist, map_limit_);
      for (Pgid i = meta_.freelist; i <= meta_.freelist + p.overflow(); ++i) {
        // A free list that lists its own page is damaged.
        if (db_->freelist_->freed(i)) internal::ThrowCorrupt(fmt::format("free-list page {} lists itself", i));
      }
      db_->freelist_->free(meta_.txid, meta_.freelist, p.overflow(), p.flags());
    }

    if (db_->NoFreelistSync) {
      // This mark in the meta page tells freedIds and check that the file keeps no list.
      meta_.freelist = pgidNoFreelist;
    } else if (auto st = commitFreelist(); !st) {
      // No rollback here: commitFreelist has already done it, whereas write() leaves it to this
      // method.
      return st;
    }

    start = std::chrono::steady_clock::now();
    if (auto st = write(); !st) {
      rollback();
      return st;
    }
    // Nothing of this commit is visible yet: a failure here leaves the
    // file at the previous commit, as a failed page write does.
    const auto before_point = std::chrono::steady_clock::now();
    for (auto& fn : beforeCommitPoint_) {
      if (auto st = fn(); !st) {
        rollback();
        return st;
      }
    }
    if (!beforeCommitPoint_.empty()) stats_.BeforeCommitPointTime += SinceNs(before_point);
    // The new pages have left pages_ and must now be read from the map. If the mark went from 100
    // to 104, the check below could not read pages 100 to 103 without this step.
    map_limit_ = meta_.pgid;

    if (db_->StrictMode) {
      // The meta page is still unwritten, so a snapshot that fails the check never becomes the
      // current commit.
      std::vector<Error> errs = Check();
      if (!errs.empty()) {
        std::string joined;
        for (size_t i = 0; i < errs.size(); ++i) {
          if (i) joined += "\n";
          joined += errs[i].Message();
        }
        Panic("check fail: " + joined);
      }
    }

    bool metaWritten = false;
    const auto meta_start = std::chrono::steady_clock::now();
    if (auto st = writeMeta(&metaWritten); !st) {
      // Whatever failed, a meta page that reached the file (the map shows
      // it) makes this commit the current one for readers.
      if (metaWritten || db_->meta().txid == meta_.txid) {
        // Rolling back would turn its pending pages into free ones while
        // open readers may still use them, so the commit stands in memory
        // and the caller learns that its durability is in doubt.
        close();
        return st;
      }
      rollback();
      return st;
    }
    stats_.MetaTime += SinceNs(meta_start);
    stats_.WriteTime += SinceNs(start);
  } catch (const internal::CorruptError& e) {
    // Recorded as well as returned, so Err() still tells of the damage after the rollback.
    noteCorrupt(e.error());
    rollback();
    return merrors::Fail(e.error());
  }

  // The handlers run after close() has released the writer lock, so one that begins a new write
  // transaction does not wait for this one. Moving them to a local first keeps the loop off the
  // transaction's members.
  std::vector<std::function<void()>> handlers = std::move(commitHandlers_);
  close();
  for (auto& fn : handlers) fn();
  return {};
}

// Stores the free list in newly allocated pages and points meta_ at them. On failure it rolls the
// transaction back itself, so the caller just returns the error.
Status TxImpl::commitFreelist() {
  const Pgid opgid = meta_.pgid;
  // The added page covers the remainder of the division: with 4096-byte pages a list of 5000 bytes
  // gets 5000 / 4096 + 1 = 2 pages.
  auto p = allocate(db_->freelist_->size() / pageSize_ + 1);
  if (!p) {
    rollback();
    return merrors::Fail(p.error());
  }
  db_->freelist_->write(*p);
  // A page buffer starts with its own id, which is how the list's new place becomes known.
  meta_.freelist = Get64(*p);
  if (meta_.pgid > opgid) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t size_before = db_->filesz_;
    if (auto st = db_->grow(static_cast<int64_t>((meta_.pgid + 1) * pageSize_)); !st) {
      rollback();
      return st;
    }
    // Only a step that resized the file counts.
    if (db_->filesz_ != size_before) {
      ++stats_.Grow;
      stats_.GrowTime += SinceNs(start);
    }
  }
  return {};
}

// Takes the dirty buffers out of pages_ and writes them in file order. It does not roll back;
// Commit does so when an error comes back.
Status TxImpl::write() {
  std::vector<std::pair<Pgid, std::unique_ptr<uint8_t[]>>> pages;
  pages.reserve(pages_.size());
  for (auto& [id, buf] : pages_) pages.emplace_back(id, std::move(buf));
  pages_.clear();
  // The hash map yields ids in no useful order, and a run can only form when neighbours in the
  // file follow one another here.
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Pages that follow one another in the file go out in one vectored
  // write (at most IOV_MAX buffers and kMaxWriteChunk bytes), still in
  // ascending order; the Write counter keeps counting page chunks, those
  // of a run once the run is written.
  std::vector<struct iovec> run;
  run.reserve(std::min<size_t>(pages.size(), IOV_MAX));
  uint64_t runOffset = 0, runBytes = 0;
  auto flush = [&]() -> Status {
    if (run.empty()) return {};
    Status st = run.size() == 1
                    ? db_->file_->WriteAt(run[0].iov_base, run[0].iov_len, static_cast<int64_t>(runOffset))
                    : db_->file_->WriteAtv(run.data(), static_cast<int>(run.size()), static_cast<int64_t>(runOffset));
    if (st) stats_.Write += static_cast<int64_t>(run.size());
    run.clear();
    runBytes = 0;
    return st;
  };
  const auto write_start = std::chrono::steady_clock::now();
  for (const auto& [id, buf] : pages) {
    // The page header keeps its flags at offset 8 and its overflow count at offset 12; both are
    // read straight from the buffer.
    const uint32_t overflow = Get32(buf.get() + 12);
    const uint16_t flags = Get16(buf.get() + 8);
    if (flags & leafPageFlag) {
      stats_.LeafPages += overflow + 1;
    } else if (flags & branchPageFlag) {
      stats_.BranchPages += overflow + 1;
    } else if (flags & freelistPageFlag) {
      stats_.FreelistPages += overflow + 1;
    }
    uint64_t rem = (uint64_t{overflow} + 1) * pageSize_;
    uint64_t offset = id * pageSize_;
    uint64_t written = 0;
    while (rem > 0) {
      size_t sz = static_cast<size_t>(std::min<uint64_t>(rem, kMaxWriteChunk));
      // A run goes on only while the next buffer starts where it ends. With 4096-byte pages, page
      // 5 opens a run at 20480; page 6 at 24576 joins it; page 8 at 32768 does not match the
      // expected 28672, so the run is flushed first.
      if (!run.empty() && (runOffset + runBytes != offset || run.size() >= IOV_MAX || runBytes + sz > kMaxWriteChunk)) {
        if (auto st = flush(); !st) return st;
      }
      if (run.empty()) runOffset = offset;
      // The entry points into buf without owning it, so the buffers must stay in pages until the
      // run is flushed.
      run.push_back({buf.get() + written, sz});
      runBytes += sz;
      rem -= sz;
      offset += sz;
      written += sz;
    }
  }
  // The loop flushes a run only when the next buffer cannot join, so the last one is still waiting
  // here.
  if (auto st = flush(); !st) return st;
  stats_.PageWriteTime += SinceNs(write_start);
  // The data pages must be durable before the meta page that refers to them is written; otherwise
  // a power loss could keep the meta page and lose its pages. NoSync gives up this guarantee.
  if (!db_->NoSync) {
    const auto sync_start = std::chrono::steady_clock::now();
    if (auto synced = db_->file_->DataSync(); !synced) return synced;
    stats_.DataSyncTime += SinceNs(sync_start);
  }
  for (auto& [id, buf] : pages) {
    // The pool holds buffers of a single page. Longer ones are freed with the vector.
    if (Get32(buf.get() + 12) != 0) continue;
    db_->putPoolPage(std::move(buf));
  }
  return {};
}

Status TxImpl::writeMeta(bool* written) {
  std::unique_ptr<uint8_t[]> buf = db_->getPoolPage();
  meta_.Write(buf.get());
  // The txid's parity picks the slot: commit 8 goes to page 0 and leaves commit 7 intact in page
  // 1, so a torn write still leaves one good meta page.
  Status st = db_->file_->WriteAt(buf.get(), pageSize_, static_cast<int64_t>((meta_.txid % 2) * pageSize_));
  // Returned before the status is looked at, so a failed write does not lose the buffer.
  db_->putPoolPage(std::move(buf));
  if (!st) return st;
  *written = true;
  if (!db_->NoSync) {
    if (auto synced = db_->file_->DataSync(); !synced) return synced;
  }
  stats_.Write++;
  return {};
}

Status TxImpl::Rollback() {
  if (managed_) AssertFailed("managed tx rollback not allowed");
  if (closed()) return merrors::Fail(ErrTxClosed);
  nonPhysicalRollback();
  return {};
}

// Undoes only this txid's entries in the in-memory free list. rollback() goes further and rebuilds
// the list from the committed file.
void TxImpl::nonPhysicalRollback() {
  if (closed()) return;
  if (writable_) db_->freelist_->rollback(meta_.txid);
  close();
}

// The undo for a commit that failed partway and for an abandoned writer. After dropping this
// txid's entries it rebuilds the free list, from a fresh search for free pages when none is
// stored, otherwise from the stored list.
void TxImpl::rollback() {
  if (closed()) return;
  if (writable_) {
    db_->freelist_->rollback(meta_.txid);
    if (!db_->hasSyncedFreelist()) {
      auto ids = db_->freepages();
      // Without a free list the engine cannot tell which pages are in use, so the process ends.
      // AbortProcess never throws, which matters because the destructor also comes through here.
      if (!ids) AbortProcess("freepages: " + ids.error().Message());
      db_->freelist_->noSyncReload(*ids);
    } else {
      try {
        // The database's current meta page is needed, not meta_, whose free-list id may belong to
        // the commit being undone.
        Meta m = db_->meta();
        auto st = db_->freelist_->reload(db_->page(m.freelist, m.pgid), m.pgid);
        if (!st) AbortProcess("reload free list: " + st.error().Message());
      } catch (const internal::CorruptError& e) {
        AbortProcess("reload free list: " + e.error().Message());
      }
    }
  }
  close();
}

// The common end of commits and rollbacks; a second call does nothing.
void TxImpl::close() {
  if (closed()) return;
  DBImpl* db = db_;
  if (writable_) {
    // Read while the writer lock is still held, since the next writer may change the list.
    const int64_t freelistFreeN = static_cast<int64_t>(db->freelist_->free_count());
    const int64_t freelistPendingN = static_cast<int64_t>(db->freelist_->pending_count());
    const int64_t freelistAlloc = static_cast<int64_t>(db->freelist_->size());
    {
      // Counters first: once the writer lock is released the handle may be
      // closed and destroyed.
      msync::WriterLock l(&db->statlock_);
      db->stats_.FreePageN = freelistFreeN;
      db->stats_.PendingPageN = freelistPendingN;
      // Pending pages count too: 3 free and 2 pending pages of 4096 bytes give 20480.
      db->stats_.FreeAlloc = (freelistFreeN + freelistPendingN) * pageSize_;
      db->stats_.FreelistInuse = freelistAlloc;
      db->stats_.TxStats.add(stats_);
    }
    db_ = nullptr;
    pages_.clear();
    // Cleared before the unlock; afterwards it could wipe out the entry of the next writer.
    db->rwtx_ = nullptr;
    db->rwlock_.Unlock();
  } else {
    db_ = nullptr;
    db->removeTx(this);
  }
}

// Builds both meta pages from the snapshot instead of copying the file's, which later commits may
// have replaced. Both describe the same tree, but meta 0 has the higher txid and so is the current
// one.
Result<int64_t> TxImpl::WriteTo(const Writer& w) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  // A file handle of its own, so that the seek and reads below do not move a position shared with
  // others.
  auto f = db_->openFile_(db_->path_, O_RDONLY | WriteFlag, 0);
  if (!f) return merrors::Fail(f.error());
  std::unique_ptr<File> file = std::move(*f);
  // The file is only read: on a failed copy its close can lose nothing, and
  // the copy's own error is the one to report.
  cleanup::Cleanup close_on_error([&file] { (void)file->Close(); });
  int64_t n = 0;
  std::vector<uint8_t> buf(pageSize_, 0);
  SetPageId(buf.data(), 0);
  SetPageFlags(buf.data(), metaPageFlag);
  Meta m = meta_;
  m.checksum = m.Sum64();
  m.Encode(buf.data() + pageHeaderSize);
  auto chunk = [&](const uint8_t* p, size_t len) { return w(std::string_view(reinterpret_cast<const char*>(p), len)); };
  if (auto st = chunk(buf.data(), buf.size()); !st) {
    return merrors::Fail(Error::WithCause("meta 0 copy: " + st.error().Message(), st.error()));
  }
  n += pageSize_;
  SetPageId(buf.data(), 1);
  m.txid -= 1;
  // The checksum covers the txid just lowered, so it has to be computed again.
  m.checksum = m.Sum64();
  m.Encode(buf.data() + pageHeaderSize);
  if (auto st = chunk(buf.data(), buf.size()); !st) {
    return merrors::Fail(Error::WithCause("meta 1 copy: " + st.error().Message(), st.error()));
  }
  n += pageSize_;
  if (auto st = file->Seek(2 * static_cast<int64_t>(pageSize_)); !st) {
    return merrors::Fail(Error::WithCause("seek: " + st.error().Message(), st.error()));
  }
  // Pages 0 and 1 were written above. With a mark of 10 and 4096-byte pages, 8 × 4096 = 32768
  // bytes remain.
  uint64_t rem = (meta_.pgid - 2) * pageSize_;
  std::vector<uint8_t> copy(std::min<uint64_t>(rem, 1 << 20));
  while (rem > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(rem, copy.size()));
    auto r = file->Read(copy.data(), want);
    if (!r) {
      return merrors::Fail(r.error());
    }
    // The file ended before the high-water mark, so the image would be incomplete. A merely short
    // read is fine: the loop passes on what came and asks for the rest.
    if (*r == 0) {
      return merrors::Fail(merrors::ErrEOF);
    }
    if (auto st = chunk(copy.data(), *r); !st) {
      return merrors::Fail(st.error());
    }
    n += static_cast<int64_t>(*r);
    rem -= *r;
  }
  // From here the close is explicit, so that its error can be returned.
  std::move(close_on_error).Cancel();
  if (auto st = file->Close(); !st) return merrors::Fail(st.error());
  return n;
}

Status TxImpl::Copy(const Writer& w) {
  auto r = WriteTo(w);
  if (!r) return merrors::Fail(r.error());
  return {};
}

Status TxImpl::CopyFile(const std::string& path, uint32_t mode) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  auto f = db_->openFile_(path, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (!f) return merrors::Fail(f.error());
  std::unique_ptr<File> file = std::move(*f);
  int64_t off = 0;
  // WriteTo delivers its chunks in order, so a running offset is enough to place them.
  auto r = WriteTo([&](std::string_view chunk) -> Status {
    if (auto st = file->WriteAt(chunk.data(), chunk.size(), off); !st) return st;
    off += static_cast<int64_t>(chunk.size());
    return {};
  });
  if (!r) {
    (void)file->Close();  // the copy failed already; its error is the one to report
    return merrors::Fail(r.error());
  }
  return file->Close();
}

// Throws a CorruptError when a list exists but cannot be read, which callers must tell apart from
// nullopt, the case of a list that cannot be known.
std::optional<std::vector<Pgid>> TxImpl::freedIds() {
  if (writable_) {
    if (auto st = db_->loadFreelist(); !st) throw internal::CorruptError(st.error());
    return db_->freelist_->copyall();
  }
  // A reader takes the free list its snapshot recorded: the live list
  // belongs to the writer.
  if (meta_.freelist != pgidNoFreelist) return FreelistPageIds(page(meta_.freelist));
  // No writer runs on a read-only database, so the live list matches the snapshot.
  if (db_->readOnly_) {
    if (auto st = db_->loadFreelist(); !st) throw internal::CorruptError(st.error());
    return db_->freelist_->copyall();
  }
  return std::nullopt;
}

// Fetches the whole list and searches it linearly on each call, so it suits single lookups rather
// than loops over pages. An unknown list counts as not free.
bool TxImpl::freedInView(Pgid id) {
  auto ids = freedIds();
  if (!ids) return false;
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

std::vector<Error> TxImpl::Check() {
  if (closed()) return {Error(ErrTxClosed)};
  std::vector<Error> out;
  check([&](Error e) { out.push_back(std::move(e)); });
  return out;
}

// Looks for duplicates in the free list, walks the reachable pages, then looks for pages in
// neither set. If the list cannot be read, ids stays empty and the last step is skipped, so that
// one bad page does not make all free pages look lost.
void TxImpl::check(const std::function<void(Error)>& report) {
  std::unordered_map<Pgid, bool> freed;
  std::optional<std::vector<Pgid>> ids;
  try {
    ids = freedIds();
  } catch (const internal::CorruptError& e) {
    report(e.error());
  }
  if (ids) {
    for (Pgid id : *ids) {
      if (freed.count(id)) report(Errorf("page {}: already freed", id));
      freed[id] = true;
    }
  }
  std::unordered_map<Pgid, bool> reachable;
  // The two meta pages belong to no tree. Marking them, and the free-list pages below, also
  // exposes a tree that points at them.
  reachable[0] = true;
  reachable[1] = true;
  if (meta_.freelist != pgidNoFreelist) {
    try {
      PageRef p = page(meta_.freelist);
      for (Pgid i = 0; i <= p.overflow(); ++i) reachable[meta_.freelist + i] = true;
    } catch (const internal::CorruptError& e) {
      report(e.error());
    }
  }
  checkBucket(root_, reachable, freed, report);
  if (ids) {
    // With a mark of 6, pages 0 to 3 reachable and page 4 free, page 5 is reported.
    for (Pgid i = 0; i < meta_.pgid; ++i) {
      if (!reachable.count(i) && !freed.count(i)) report(Errorf("page {}: unreachable unfreed", i));
    }
  }
}

void TxImpl::checkBucket(BucketImpl* b, std::unordered_map<Pgid, bool>& reachable,
                         const std::unordered_map<Pgid, bool>& freed, const std::function<void(Error)>& report) {
  // Depth-first, each bucket's pages before its nested buckets, without
  // recursion over the nesting (a damaged file may chain very many).
  std::vector<BucketImpl*> todo{b};
  while (!todo.empty()) {
    BucketImpl* cur = todo.back();
    todo.pop_back();
    // Page 0 is a meta page, so a root of 0 means the bucket has no page of its own to walk.
    if (cur->bucket_.root == 0) continue;
    std::vector<std::string_view> nested;
    checkPages(cur->bucket_.root, 0, reachable, freed, report, nested);
    // Pushed in reverse because the stack pops the last one first: for a and b, b is pushed before
    // a, and a is checked first.
    for (auto it = nested.rbegin(); it != nested.rend(); ++it) {
      try {
        todo.push_back(cur->openBucket(*it));
      } catch (const internal::CorruptError& e) {
        report(e.error());
      }
    }
  }
}

void TxImpl::checkPages(Pgid id, int depth, std::unordered_map<Pgid, bool>& reachable,
                        const std::unordered_map<Pgid, bool>& freed, const std::function<void(Error)>& report,
                        std::vector<std::string_view>& nested) {
  // Tested before page() is asked for an id the snapshot cannot contain.
  if (id >= meta_.pgid) {
    report(Errorf("page {}: out of bounds: {}", id, meta_.pgid));
    return;
  }
  if (static_cast<size_t>(depth) >= kMaxCheckDepth) {
    report(internal::CorruptErr(fmt::format("page {}: tree deeper than {} levels", id, kMaxCheckDepth)));
    return;
  }
  PageRef p;
  try {
    p = page(id);
  } catch (const internal::CorruptError& e) {
    report(e.error());
    return;
  }
  bool again = false;
  for (Pgid i = 0; i <= p.overflow(); ++i) {
    if (reachable.count(id + i)) {
      report(Errorf("page {}: multiple references", id + i));
      again = true;
    }
    reachable[id + i] = true;
  }
  if (freed.count(id)) {
    report(Errorf("page {}: reachable freed", id));
  } else if (!p.IsBranch() && !p.IsLeaf()) {
    report(Errorf("page {}: invalid type: {}", id, p.typ()));
  }
  // A page met again is not followed again: a cycle would never end.
  if (again) return;
  // An unreadable element ends only this page's loop; pages below it catch their own errors, so
  // the rest of the tree is still checked.
  try {
    if (p.IsBranch()) {
      for (uint16_t i = 0; i < p.count(); ++i) {
        checkPages(p.Branch(i).pgid, depth + 1, reachable, freed, report, nested);
      }
    } else if (p.IsLeaf()) {
      for (uint16_t i = 0; i < p.count(); ++i) {
        LeafElement e = p.Leaf(i);
        // Nested buckets are collected here and opened later by checkBucket, which keeps their
        // nesting off the call stack.
        if (e.flags & bucketLeafFlag) nested.push_back(e.value);
      }
    }
  } catch (const internal::CorruptError& e) {
    report(e.error());
  }
}

Result<std::optional<PageInfo>> TxImpl::Page(int64_t id) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  const Pgid pid = static_cast<Pgid>(id);
  if (pid >= meta_.pgid) return std::optional<PageInfo>();
  try {
    // Any id below the mark may be asked for, continuation pages included:
    // read the bare header without the checks of a tree page.
    const uint8_t* hdr = nullptr;
    if (auto it = pages_.find(pid); it != pages_.end()) {
      hdr = it->second.get();
    } else if (pid < map_limit_) {
      hdr = db_->data_ + pid * pageSize_;
    } else {
      return std::optional<PageInfo>();
    }
    PageRef p(hdr, pageSize_);
    PageInfo info;
    info.ID = id;
    info.Count = p.count();
    info.OverflowCount = p.overflow();
    // A freed page may still carry its old header, so the free list is asked before the page's own
    // type is used.
    info.Type = freedInView(pid) ? "free" : p.typ();
    return std::optional<PageInfo>(info);
  } catch (const internal::CorruptError& e) {
    return merrors::Fail(e.error());
  }
}

// The public handle: every method forwards to the engine's transaction.

namespace {
// The cast has no run-time check: it relies on each Tx handle being a TxImpl.
TxImpl* Impl(Tx* tx) { return static_cast<TxImpl*>(tx); }
const TxImpl* Impl(const Tx* tx) { return static_cast<const TxImpl*>(tx); }
// Result<BucketImpl*> and Result<Bucket*> are distinct types, so the value or the error is
// unpacked and wrapped again.
Result<cairn::Bucket*> Public(Result<BucketImpl*> b) {
  if (!b) return merrors::Fail(std::move(b.error()));
  return *b;
}
}  // namespace

Tx::~Tx() = default;
int64_t Tx::ID() const { return Impl(this)->ID(); }
cairn::DB* Tx::DB() const { return Impl(this)->DB(); }
int64_t Tx::Size() const { return Impl(this)->Size(); }
bool Tx::Writable() const { return Impl(this)->Writable(); }
cairn::Cursor Tx::Cursor() { return Impl(this)->Cursor(); }
TxStats Tx::Stats() const { return Impl(this)->Stats(); }
cairn::Bucket* Tx::Bucket(std::string_view name) { return Impl(this)->Bucket(name); }
Result<cairn::Bucket*> Tx::CreateBucket(std::string_view name) { return Public(Impl(this)->CreateBucket(name)); }
Result<cairn::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return Public(Impl(this)->CreateBucketIfNotExists(name));
}
Status Tx::DeleteBucket(std::string_view name) { return Impl(this)->DeleteBucket(name); }
Status Tx::ForEach(const std::function<Status(std::string_view name, cairn::Bucket* b)>& fn) {
  return Impl(this)->ForEach(fn);
}
void Tx::OnCommit(std::function<void()> fn) { Impl(this)->OnCommit(std::move(fn)); }
void Tx::BeforeCommitPoint(std::function<Status()> fn) { Impl(this)->BeforeCommitPoint(std::move(fn)); }
Status Tx::Commit() { return Impl(this)->Commit(); }
Status Tx::Rollback() { return Impl(this)->Rollback(); }
Result<int64_t> Tx::WriteTo(const Writer& w) { return Impl(this)->WriteTo(w); }
Status Tx::Copy(const Writer& w) { return Impl(this)->Copy(w); }
Status Tx::CopyFile(const std::string& path, uint32_t mode) { return Impl(this)->CopyFile(path, mode); }
std::vector<Error> Tx::Check() { return Impl(this)->Check(); }
Result<std::optional<PageInfo>> Tx::Page(int64_t id) { return Impl(this)->Page(id); }
const std::optional<Error>& Tx::Err() const { return Impl(this)->Err(); }

}  // namespace spedra::cairn
