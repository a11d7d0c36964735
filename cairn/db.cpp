/*
 * Opens a database file, maps it into memory for reading and runs transactions over it. Open locks
 * the file, settles the page size, maps the file and then loads the freelist, in that order,
 * because the later steps read what the earlier ones set up. rwlock_ admits one writer at a time,
 * and a reader shares mmaplock_ from beginTx to removeTx, so a remap or a Close waits for it.
 * Where several locks are held together, they are taken in the order rwlock_, metalock_,
 * mmaplock_. Batch gathers the calls of several threads into one Update.
 */
#include "cairn/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "cairn/internal/db_impl.h"
#include "cairn/internal/node.h"
#include "pkg/cleanup/cleanup.h"
#include "pkg/mchan/chan.h"
#include "pkg/msync/thread.h"

namespace spedra::cairn {

namespace {

// Passes from BatchRun::Run to Batch only: the caller that receives it runs its function again in
// an Update of its own, so it does not see this error from the batch.
inline constexpr merrors::Sentinel trySolo{"batch function returned an error and should be re-run solo"};

// Smallest and largest page sizes the engine accepts: a page must hold a
// page header and the meta record, and buffers of a page are allocated whole.
constexpr uint64_t kMinPageSize = 128;
constexpr uint64_t kMaxPageSize = 1u << 30;

Error Wrapf(const std::string& prefix, const Error& cause) { return Error::WithCause(prefix + cause.Message(), cause); }

// Go's %q of a text.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are read as unsigned, so those from 0x80 up do not fall under the control range and
  // are copied unchanged. Byte 0x01 comes out as \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

// Turns an exception from one function of a batch into a failed Status, so that the calls sharing
// the transaction can go on without it. The solo run that follows goes through Update without this
// wrapper, and there a PanicError ends the process.
Status SafelyCall(const TxFunc& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (const PanicError& p) {
    return merrors::Fail(Error(std::string("panic: ") + p.what()));
  } catch (const std::exception& e) {
    return merrors::Fail(Error(e.what()));
  } catch (...) {
    return merrors::Fail(Error("panic: unknown"));
  }
}

}  // namespace

int defaultPageSize() {
  static const int size = static_cast<int>(::sysconf(_SC_PAGESIZE));
  return size;
}

const Options DefaultOptions{};

cairn::Stats Stats::Sub(const cairn::Stats* other) const {
  if (other == nullptr) return *this;
  cairn::Stats d;
  // The freelist figures are levels, not running totals, so the present ones are kept. Counters
  // are subtracted: TxN of 10 against an earlier 7 gives 3.
  d.FreePageN = FreePageN;
  d.PendingPageN = PendingPageN;
  d.FreeAlloc = FreeAlloc;
  d.FreelistInuse = FreelistInuse;
  d.TxN = TxN - other->TxN;
  d.TxStats = TxStats.Sub(other->TxStats);
  return d;
}

// One group of Batch calls with the thread that will run them. The thread waits for the delay to
// pass or for Trigger, whichever comes first, and then runs the group once.
struct DBImpl::BatchRun {
  struct Call {
    TxFunc fn;
    std::shared_ptr<mchan::Chan<Status>> reply;
  };

  explicit BatchRun(DBImpl* d) : db(d) {}

  void Trigger() {
    std::lock_guard l(mu);
    triggered = true;
    cv.notify_all();
  }

  void WaitAndRun(std::chrono::nanoseconds delay) {
    {
      std::unique_lock l(mu);
      // The predicate also covers a Trigger that came before the wait began. mu is let go before
      // Run takes batchMu_, because Batch holds batchMu_ while it calls Trigger and the opposite
      // order could deadlock.
      cv.wait_for(l, delay, [&] { return triggered; });
    }
    Run();
  }

  void Run() {
    std::vector<Call> todo;
    {
      msync::MutexLock l(&db->batchMu_);
      // Taken off under batchMu_, so no call can join after the list is moved out. If the batch
      // was full, a newer one may already stand in batch_, and that one must stay.
      if (db->batch_.get() == this) db->batch_.reset();
      todo = std::move(calls);
    }
    while (!todo.empty()) {
      size_t failed = todo.size();
      Status st = db->Update([&](Tx& tx) -> Status {
        for (size_t i = 0; i < todo.size(); ++i) {
          if (auto s = SafelyCall(todo[i].fn, tx); !s) {
            failed = i;
            return s;
          }
        }
        return {};
      });
      if (failed < todo.size()) {
        // The failure undid the whole transaction, so the others run again without this call. Of
        // A, B, C with A failing, the next pass runs C and then B: a function may run more than
        // once, and the order is not kept.
        Call c = std::move(todo[failed]);
        todo[failed] = std::move(todo.back());
        todo.pop_back();
        c.reply->Send(merrors::Fail(trySolo));
        continue;
      }
      for (auto& c : todo) c.reply->Send(st);
      break;
    }
  }

  DBImpl* db;
  std::mutex mu;
  std::condition_variable cv;
  bool triggered = false;   // guarded by mu
  std::vector<Call> calls;  // guarded by db->batchMu_ (the analysis cannot name it)
};

Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options* options) {
  auto db = std::make_unique<DBImpl>();
  // Set before anything can fail, because close() does nothing on a database that is not marked
  // open, and fail relies on it to release the file and the map.
  db->opened_ = true;
  const Options& o = options != nullptr ? *options : DefaultOptions;
  db->NoSync = o.NoSync;
  db->NoGrowSync = o.NoGrowSync;
  db->MmapFlags = o.MmapFlags;
  db->NoFreelistSync = o.NoFreelistSync;
  db->FreelistType = o.FreelistType;
  db->MaxBatchSize = DefaultMaxBatchSize;
  db->MaxBatchDelay = DefaultMaxBatchDelay;
  db->AllocSize = DefaultAllocSize;

  int flags = O_RDWR | O_CREAT;
  if (o.ReadOnly) {
    flags = O_RDONLY | O_CREAT;
    db->readOnly_ = true;
  }
  db->openFile_ = o.OpenFile ? o.OpenFile : OpenFileFunc(OsOpenFile);
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)db->close();  // the failure that stopped the open is the one to report
    return merrors::Fail(std::move(err));
  };

  auto f = db->openFile_(path, flags, mode);
  if (!f) return fail(f.error());
  db->file_ = std::move(*f);
  db->path_ = db->file_->Name();

  // The lock comes before the size is read, so that two processes opening a new file do not both
  // find it empty and write the first pages. Read-only opens share the lock.
  if (auto st = db->flock(!db->readOnly_, o.Timeout); !st) return fail(st.error());

  const int64_t configured = o.PageSize != 0 ? o.PageSize : defaultPageSize();
  if (configured < static_cast<int64_t>(kMinPageSize) || configured > static_cast<int64_t>(kMaxPageSize)) {
    return fail(Error::Tagged(fmt::format("{}: page size {} out of range", ErrInvalid.text, configured), ErrInvalid));
  }
  db->pageSize_ = static_cast<uint32_t>(configured);

  auto size = db->file_->Size();
  if (!size) return fail(size.error());
  if (*size == 0) {
    if (auto st = db->init(); !st) return fail(st.error());
  } else {
    std::vector<uint8_t> buf(4096);
    auto r = db->file_->ReadAt(buf.data(), buf.size(), 0);
    if (!r || *r < buf.size()) return fail(Error(ErrInvalid));
    Meta m = Meta::Decode(buf.data() + pageHeaderSize);
    // The page size stored in the file wins over the configured one. If this record does not
    // validate, the configured size stays, and mmap uses it to find the second meta page.
    if (m.Validate()) {
      // A checksummed record with an unusable page size is a damaged file.
      if (m.pageSize < kMinPageSize || m.pageSize > kMaxPageSize) {
        return fail(
            Error::Tagged(fmt::format("{}: page size {} out of range", ErrInvalid.text, m.pageSize), ErrInvalid));
      }
      db->pageSize_ = m.pageSize;
    }
  }

  if (auto st = db->mmap(o.InitialMmapSize); !st) return fail(st.error());

  // A read-only database loads no freelist; beginRWTx refuses before it would need one.
  if (db->readOnly_) return std::unique_ptr<DB>(std::move(db));

  if (auto st = db->loadFreelist(); !st) return fail(st.error());

  if (!db->NoFreelistSync && !db->hasSyncedFreelist()) {
    // The file has no stored freelist although syncing it is wanted, so a write transaction
    // without changes is committed before the handle is given out.
    auto tx = db->Begin(true);
    if (!tx) return fail(tx.error());
    if (auto st = (*tx)->Commit(); !st) {
      // The transaction still refers to the database, so it has to go before fail closes that.
      tx->reset();
      return fail(st.error());
    }
  }
  return std::unique_ptr<DB>(std::move(db));
}

DBImpl::~DBImpl() {
  if (opened_) (void)Close();  // a destructor has nobody to tell
  // A reader that finished just as Close ran may still be leaving.
  msync::MutexLock l(&metalock_);
  while (!txs_.empty()) txs_cv_.Wait(&metalock_);
}

std::string DBImpl::String() const { return "DB<" + Quote(path_) + ">"; }
std::string DBImpl::GoString() const { return "cairn.DB{path:" + Quote(path_) + "}"; }

Status DBImpl::Close() {
  // Waits first for the writer and then for the readers to end, and holding metalock_ meanwhile
  // keeps new ones from starting. A thread that closes while its own transaction is open waits for
  // itself.
  rwlock_.Lock();
  metalock_.Lock();
  mmaplock_.Lock();
  Status st = close();
  mmaplock_.Unlock();
  metalock_.Unlock();
  rwlock_.Unlock();
  return st;
}

Status DBImpl::close() {
  if (!opened_) return {};
  // Cleared first, so a second close finds nothing to do, even when a step below fails.
  opened_ = false;
  freelist_.reset();
  freelistLoaded_ = false;
  if (auto st = munmap(); !st) return st;
  if (file_) {
    if (!readOnly_) {
      if (auto st = funlock(); !st) {
        // Only reported, not returned: closing the file below lets go of the lock as well.
        std::fprintf(stderr, "cairn.Close(): funlock error: %s\n", st.error().Message().c_str());
      }
    }
    if (auto st = file_->Close(); !st) return merrors::Fail(Wrapf("db file close: ", st.error()));
    file_.reset();
  }
  path_.clear();
  return {};
}

Result<std::unique_ptr<Tx>> DBImpl::Begin(bool writable) {
  auto tx = writable ? beginRWTx() : beginTx();
  if (!tx) return merrors::Fail(std::move(tx.error()));
  return std::unique_ptr<Tx>(std::move(*tx));
}

Result<std::unique_ptr<TxImpl>> DBImpl::beginTx() {
  metalock_.Lock();
  // Held until removeTx, since the reader's keys and values point into the map. Close takes the
  // two locks in the same order.
  mmaplock_.LockShared();
  if (!opened_) {
    mmaplock_.UnlockShared();
    metalock_.Unlock();
    return merrors::Fail(ErrDatabaseNotOpen);
  }
  auto tx = std::make_unique<TxImpl>();
  tx->init(this, false);
  txs_.push_back(tx.get());
  const int64_t n = static_cast<int64_t>(txs_.size());
  metalock_.Unlock();
  {
    msync::WriterLock l(&statlock_);
    stats_.TxN++;
    stats_.OpenTxN = n;
  }
  return tx;
}

Result<std::unique_ptr<TxImpl>> DBImpl::beginRWTx() {
  if (readOnly_) return merrors::Fail(ErrDatabaseReadOnly);
  // On success it stays locked when this function returns, which makes the next writer wait.
  // metalock_ is held only until the return, but across freePages, which reorders txs_.
  rwlock_.Lock();
  msync::MutexLock ml(&metalock_);
  if (!opened_) {
    rwlock_.Unlock();
    return merrors::Fail(ErrDatabaseNotOpen);
  }
  auto tx = std::make_unique<TxImpl>();
  tx->init(this, true);
  rwtx_ = tx.get();
  freePages();
  return tx;
}

// Tells the freelist which transaction ids no open reader stands on. With readers at 5 and 8 it
// releases up to 4, then the ranges 6 to 7 and 9 upward, so pages pending under 5 and 8 stay. The
// sort is needed because removeTx does not keep the list in order.
void DBImpl::freePages() {
  std::sort(txs_.begin(), txs_.end(), [](const TxImpl* a, const TxImpl* b) { return a->meta_.txid < b->meta_.txid; });
  Txid minid = txs_.empty() ? ~Txid{0} : txs_[0]->meta_.txid;
  if (minid > 0) freelist_->release(minid - 1);
  for (const TxImpl* t : txs_) {
    freelist_->releaseRange(minid, t->meta_.txid - 1);
    minid = t->meta_.txid + 1;
  }
  freelist_->releaseRange(minid, ~Txid{0});
}

void DBImpl::removeTx(TxImpl* tx) {
  // The map lock first: a remap waiting for readers must never wait for a
  // reader that waits for metalock.
  mmaplock_.UnlockShared();
  msync::MutexLock l(&metalock_);
  // The last entry fills the gap, which is cheaper than moving the rest.
  auto it = std::find(txs_.begin(), txs_.end(), tx);
  if (it != txs_.end()) {
    *it = txs_.back();
    txs_.pop_back();
  }
  const int64_t n = static_cast<int64_t>(txs_.size());
  {
    msync::WriterLock sl(&statlock_);
    stats_.OpenTxN = n;
    stats_.TxStats.add(tx->stats_);
  }
  // Wakes the destructor, which waits for txs_ to become empty before the locks and the list are
  // destroyed.
  txs_cv_.SignalAll();
}

Status DBImpl::Update(const TxFunc& fn) { return RunManaged(true, fn); }

Status DBImpl::View(const TxFunc& fn) { return RunManaged(false, fn); }

// Runs fn in a transaction of its own and ends it in all cases: commit or rollback by the result
// of fn, rollback on an exception. managed_ is set only while fn runs and is cleared before the
// transaction is ended here. A PanicError ends the process after the rollback; other exceptions
// are thrown on.
Status DBImpl::RunManaged(bool writable, const TxFunc& fn) {
  auto t = writable ? beginRWTx() : beginTx();
  if (!t) return merrors::Fail(t.error());
  TxImpl& tx = **t;
  try {
    ManagedScope scope;
    tx.managed_ = true;
    Status st = fn(tx);
    tx.managed_ = false;
    if (!st) {
      (void)tx.Rollback();  // fails only on a closed transaction; fn's error is the answer
      return st;
    }
    return writable ? tx.Commit() : tx.Rollback();
  } catch (const PanicError& p) {
    tx.managed_ = false;
    tx.rollback();
    AbortProcess(p.what());
  } catch (...) {
    tx.managed_ = false;
    tx.rollback();
    throw;
  }
}

// Blocks until the batch has run. fn can be called several times, in the batch and again alone, so
// its effects outside the transaction must bear repeating.
Status DBImpl::Batch(const TxFunc& fn) {
  auto reply = std::make_shared<mchan::Chan<Status>>(1);
  bool solo = false;
  {
    msync::MutexLock l(&batchMu_);
    // A full batch is left to its own thread, which holds it through the shared pointer, and a new
    // one takes its place. With MaxBatchSize 3 the third call triggers the run and a fourth starts
    // the next batch.
    if (!batch_ || static_cast<int>(batch_->calls.size()) >= MaxBatchSize) {
      auto b = std::make_shared<BatchRun>(this);
      std::chrono::nanoseconds delay = MaxBatchDelay;
      // A batch without its timer thread would never run: this call then
      // runs alone, as a batch of one would.
      if (!msync::StartDetachedThread([b, delay] { b->WaitAndRun(delay); })) {
        batch_.reset();
        solo = true;
      } else {
        batch_ = std::move(b);
      }
    }
    if (!solo) {
      batch_->calls.push_back(BatchRun::Call{fn, reply});
      if (static_cast<int>(batch_->calls.size()) >= MaxBatchSize) batch_->Trigger();
    }
  }
  if (solo) return Update(fn);
  std::optional<Status> r = reply->Recv();
  if (!r) return merrors::Fail(Error("batch ended without a reply"));
  if (!*r && merrors::Is(r->error(), trySolo)) return Update(fn);
  return *r;
}

Status DBImpl::Sync() {
  if (!file_) return merrors::Fail(ErrDatabaseNotOpen);
  return file_->DataSync();
}

cairn::Stats DBImpl::Stats() const {
  msync::ReaderLock l(&statlock_);
  return stats_;
}

cairn::Info DBImpl::Info() const { return cairn::Info{info_data_.load(), static_cast<int>(pageSize_)}; }

Meta DBImpl::meta() const {
  Meta m0 = Meta::Decode(data_ + pageHeaderSize);
  Meta m1 = Meta::Decode(data_ + pageSize_ + pageHeaderSize);
  Meta a = m0, b = m1;
  // The record with the higher transaction id is tried first, and on a tie meta page 0. With ids 7
  // and 8, a damaged 8 makes the database fall back to 7.
  if (m1.txid > m0.txid) std::swap(a, b);
  // The map may change under a reader (the writer writes the other meta
  // page), so the cache compares the record as decoded here.
  uint8_t enc[metaRecordSize];
  a.Encode(enc);
  {
    msync::MutexLock l(&metaCacheMu_);
    if (validMetaSet_ && std::memcmp(enc, validMeta_, metaRecordSize) == 0) return a;
  }
  if (a.Validate()) {
    msync::MutexLock l(&metaCacheMu_);
    std::memcpy(validMeta_, enc, metaRecordSize);
    validMetaSet_ = true;
    return a;
  }
  if (b.Validate()) return b;
  Panic("cairn.DB.meta(): invalid meta pages");
}

// Checks a page before a view of it is given out, throwing CorruptError if it does not fit. One
// page must lie within the map before its header can be read; only then is the overflow count
// known. Page 10 with overflow 2 covers 10 to 12, so 12 must be below limit and the view spans
// three pages.
PageRef DBImpl::page(Pgid id, Pgid limit) const {
  if (id >= limit) {
    internal::ThrowCorrupt(fmt::format("page {}: out of range (high water mark {})", id, limit));
  }
  const uint64_t off = id * pageSize_;
  if (off + pageSize_ > static_cast<uint64_t>(datasz_)) {
    internal::ThrowCorrupt(fmt::format("page {}: beyond the mapped file", id));
  }
  PageRef hdr(data_ + off, pageSize_);
  const uint64_t last = id + hdr.overflow();
  if (last >= limit || (last + 1) * pageSize_ > static_cast<uint64_t>(datasz_)) {
    internal::ThrowCorrupt(
        fmt::format("page {}: {} overflow pages pass the high water mark {}", id, hdr.overflow(), limit));
  }
  if (hdr.id() != id) internal::ThrowCorrupt(fmt::format("page {}: header names page {}", id, hdr.id()));
  return PageRef(data_ + off, (uint64_t{hdr.overflow()} + 1) * pageSize_);
}

std::unique_ptr<uint8_t[]> DBImpl::getPoolPage() {
  msync::MutexLock l(&poolMu_);
  // Zeroed like a pooled buffer, which putPoolPage clears, so allocate starts from zero bytes
  // either way.
  if (pagePool_.empty()) return std::make_unique<uint8_t[]>(pageSize_);
  auto p = std::move(pagePool_.back());
  pagePool_.pop_back();
  return p;
}

void DBImpl::putPoolPage(std::unique_ptr<uint8_t[]> p) {
  // Enough buffers for a commit of a few hundred pages (at least 64), so
  // that steady commits allocate none; a buffer that is not kept is not
  // zeroed.
  const size_t cap = std::max<size_t>(64, (size_t{4} << 20) / pageSize_);
  msync::MutexLock l(&poolMu_);
  if (pagePool_.size() >= cap) return;
  std::memset(p.get(), 0, pageSize_);
  pagePool_.push_back(std::move(p));
}

// count must be at least 1, as count - 1 is stored as the overflow. The buffer belongs to
// tx->pages_, and the returned pointer is good only while it stays there.
Result<std::pair<Pgid, uint8_t*>> DBImpl::allocate(TxImpl* tx, size_t count) {
  std::unique_ptr<uint8_t[]> buf = count == 1 ? getPoolPage() : std::make_unique<uint8_t[]>(count * pageSize_);
  SetPageOverflow(buf.get(), static_cast<uint32_t>(count - 1));
  Pgid id = freelist_->allocate(tx->meta_.txid, count);
  // Page 0 holds a meta record, so id 0 can stand for no free run, and the pages come from the
  // high-water mark. With 4096-byte pages, mark 10 and count 3, minsz is 14 * 4096 = 57344. The
  // mark moves only after a remap has worked. That remap waits for open readers, so a thread must
  // not hold a read transaction while it writes.
  if (id == 0) {
    id = tx->meta_.pgid;
    const int64_t minsz = static_cast<int64_t>((id + count + 1) * pageSize_);
    if (minsz >= datasz_) {
      if (auto st = mmap(minsz); !st) return merrors::Fail(Wrapf("mmap allocate error: ", st.error()));
    }
    tx->meta_.pgid += count;
  }
  SetPageId(buf.get(), id);
  uint8_t* raw = buf.get();
  tx->pages_[id] = std::move(buf);
  return std::make_pair(id, raw);
}

Status DBImpl::grow(int64_t sz) {
  if (sz <= filesz_) return {};
  // A small database grows to the size of its map, a larger one by AllocSize beyond the request,
  // so the file is not resized at each commit. With AllocSize at 16 MiB and a 32 MiB map, a
  // request for 20 MiB gives 36 MiB.
  if (datasz_ < AllocSize) {
    sz = datasz_;
  } else {
    sz += AllocSize;
  }
  if (!NoGrowSync && !readOnly_) {
    if (auto st = file_->Truncate(sz); !st) return merrors::Fail(Wrapf("file resize error: ", st.error()));
    if (auto st = file_->FullSync(); !st) return merrors::Fail(Wrapf("file sync error: ", st.error()));
  }
  // Reached only when the resize did not fail, so after an error the next call tries again.
  filesz_ = sz;
  return {};
}

// Rounds up so that growth seldom needs a remap: powers of two from 32 KiB to 1 GiB, then
// multiples of maxMmapStep fitted to the page size. 100000 bytes become 131072.
Result<int64_t> DBImpl::mmapSize(int64_t size) const {
  for (int i = 15; i <= 30; ++i) {
    if (size <= (int64_t{1} << i)) return int64_t{1} << i;
  }
  if (static_cast<uint64_t>(size) > maxMapSize) return merrors::Fail(Error("mmap too large"));
  uint64_t sz = static_cast<uint64_t>(size);
  if (uint64_t rem = sz % maxMmapStep; rem > 0) sz += maxMmapStep - rem;
  if (sz % pageSize_ != 0) sz = (sz / pageSize_ + 1) * pageSize_;
  if (sz > maxMapSize) sz = maxMapSize;
  return static_cast<int64_t>(sz);
}

Status DBImpl::mmap(int64_t minsz) {
  mmaplock_.Lock();
  cleanup::Cleanup unlock([this] { mmaplock_.Unlock(); });

  auto fsize = file_->Size();
  if (!fsize) return merrors::Fail(Wrapf("mmap stat error: ", fsize.error()));
  if (*fsize < 2 * static_cast<int64_t>(pageSize_)) return merrors::Fail(Error("file size too small"));
  auto size = mmapSize(std::max(*fsize, minsz));
  if (!size) return merrors::Fail(size.error());

  // Has to come before munmap, while what the writer's nodes refer to in the old map can still be
  // read.
  if (rwtx_ != nullptr) rwtx_->root_->dereference();
  if (auto st = munmap(); !st) return st;

  void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_SHARED | MmapFlags, file_->Fd(), 0);
  if (p == MAP_FAILED) return merrors::Fail(Error::Errno(errno));
  if (::madvise(p, static_cast<size_t>(*size), MADV_RANDOM) != 0 && errno != ENOSYS) {
    // Saved at once, because the munmap that follows can overwrite errno.
    int e = errno;
    ::munmap(p, static_cast<size_t>(*size));
    return merrors::Fail(Wrapf("madvise: ", Error::Errno(e)));
  }
  data_ = static_cast<const uint8_t*>(p);
  datasz_ = *size;
  info_data_ = reinterpret_cast<uintptr_t>(p);

  Meta m0 = Meta::Decode(data_ + pageHeaderSize);
  Meta m1 = Meta::Decode(data_ + pageSize_ + pageHeaderSize);
  auto e0 = m0.Validate();
  auto e1 = m1.Validate();
  // One valid record is enough to go on, and it keeps the call to meta() below from panicking.
  if (!e0 && !e1) return e0;
  // Pages below the high-water mark are read through the map; beyond the
  // end of the file they would fault.
  Meta cur = meta();
  // A file of 40960 bytes holds 10 pages of 4096, so a mark of 10 passes and 11 is refused.
  if (cur.pgid > static_cast<uint64_t>(*fsize) / pageSize_) {
    return merrors::Fail(internal::CorruptErr(
        fmt::format("file of {} bytes is shorter than the {} pages of meta txid {}", *fsize, cur.pgid, cur.txid)));
  }
  return {};
}

Status DBImpl::munmap() {
  if (data_ == nullptr) return {};
  int r = ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(datasz_));
  int e = errno;
  // Cleared even when the call failed, so a later munmap does not try the same range again.
  data_ = nullptr;
  datasz_ = 0;
  info_data_ = 0;
  if (r != 0) return merrors::Fail(Error("unmap error: " + merrors::ErrnoText(e)));
  return {};
}

Status DBImpl::init() {
  std::vector<uint8_t> image = NewFileImage(pageSize_);
  if (auto st = file_->WriteAt(image.data(), image.size(), 0); !st) return st;
  return file_->DataSync();
}

Status DBImpl::flock(bool exclusive, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (true) {
    if (::flock(file_->Fd(), op) == 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return merrors::Fail(Error::Errno(e));
    // Gives up if another sleep would pass the deadline: with a timeout of 1 s and a retry step of
    // 50 ms, once more than 950 ms are gone. A timeout of 0 waits without limit.
    if (timeout != std::chrono::nanoseconds(0) &&
        std::chrono::steady_clock::now() - start > timeout - flockRetryTimeout) {
      return merrors::Fail(ErrTimeout);
    }
    std::this_thread::sleep_for(flockRetryTimeout);
  }
}

Status DBImpl::funlock() {
  if (::flock(file_->Fd(), LOCK_UN) != 0) return merrors::Fail(Error::Errno(errno));
  return {};
}

// Works out the free pages when the file stores no list: a read transaction walks the tree, and
// what it does not reach below the mark is free. With mark 8 and pages 2, 3 and 5 reached, the
// result is 4, 6, 7. Damage makes it fail, since a page missed by the walk would be given out as
// free.
Result<std::vector<Pgid>> DBImpl::freepages() {
  auto t = beginTx();
  if (!t) AbortProcess("freepages: failed to open read only tx");
  TxImpl& tx = **t;
  std::unordered_map<Pgid, bool> reachable;
  std::optional<Error> first;
  tx.checkBucket(tx.root_, reachable, {}, [&](Error e) {
    if (!first) first = std::move(e);
  });
  const Pgid hwm = tx.meta_.pgid;
  if (!tx.Rollback()) AbortProcess("freepages: failed to rollback tx");
  if (first) {
    return merrors::Fail(
        internal::CorruptErr(fmt::format("freepages: failed to get all reachable pages ({})", first->Message())));
  }
  std::vector<Pgid> ids;
  // Pages 0 and 1 hold the meta records and are never free.
  for (Pgid i = 2; i < hwm; ++i) {
    if (!reachable.count(i)) ids.push_back(i);
  }
  return ids;
}

// Loads the list once; later calls return at the flag. The list is built aside and stored only
// when complete, so a failed load leaves freelistLoaded_ false.
Status DBImpl::loadFreelist() {
  std::lock_guard l(freelistLoadMu_);
  if (freelistLoaded_) return {};
  auto fl = std::make_unique<Freelist>(FreelistType);
  Meta m = meta();
  if (m.freelist != pgidNoFreelist) {
    try {
      if (auto st = fl->read(page(m.freelist, m.pgid), m.pgid); !st) return st;
    } catch (const internal::CorruptError& e) {
      return merrors::Fail(e.error());
    }
  } else {
    auto ids = freepages();
    if (!ids) return merrors::Fail(ids.error());
    fl->readIDs(*ids);
  }
  freelist_ = std::move(fl);
  freelistLoaded_ = true;
  msync::WriterLock sl(&statlock_);
  stats_.FreePageN = static_cast<int64_t>(freelist_->free_count());
  return {};
}

// The public handle: every method forwards to the engine's database.

namespace {
// The cast holds because Open creates the object as a DBImpl; a DB of another type must not come
// here.
DBImpl* Impl(DB* db) { return static_cast<DBImpl*>(db); }
const DBImpl* Impl(const DB* db) { return static_cast<const DBImpl*>(db); }
}  // namespace

DB::~DB() = default;
Status DB::Close() { return Impl(this)->Close(); }
const std::string& DB::Path() const { return Impl(this)->Path(); }
std::string DB::String() const { return Impl(this)->String(); }
std::string DB::GoString() const { return Impl(this)->GoString(); }
bool DB::IsReadOnly() const { return Impl(this)->IsReadOnly(); }
Result<std::unique_ptr<Tx>> DB::Begin(bool writable) { return Impl(this)->Begin(writable); }
Status DB::Update(const TxFunc& fn) { return Impl(this)->Update(fn); }
Status DB::View(const TxFunc& fn) { return Impl(this)->View(fn); }
Status DB::Batch(const TxFunc& fn) { return Impl(this)->Batch(fn); }
Status DB::Sync() { return Impl(this)->Sync(); }
cairn::Stats DB::Stats() const { return Impl(this)->Stats(); }
cairn::Info DB::Info() const { return Impl(this)->Info(); }

}  // namespace spedra::cairn
