// file: the store's item handle (File, store.h). Create gives a writer,
// Open a reader of a stored item or, while the item is still being
// written, a follower that reads the growing temporary file as the writer
// fills it.
//
// A write ends at the close of its last handle (the writer's, or a
// follower's still reading after the writer closed): its size and digest
// are checked, and the item is then moved into the pending layer and
// queued for commit, or rolled back. That close returns the outcome.
//
// Also here: the discard namespace's stand-in file (FakeUnderlyingFile)
// and the blob-hash digest (XXH64, seed 0, where a digest of 0 becomes 1).
//
// Thread-safety: each handle is used by one thread at a time. A writer and
// its followers run in different threads; they share the written count
// (atomic) and the write's open count, close and completion, which the
// store's pendingLock serialises (the methods named ...HavePendingLockAlready
// need it held). A lone reader of a stored item shares nothing and takes no
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/hasher.h"
#include "pkg/mcache/store.h"
#include "pkg/mchan/chan.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/file.h"
#include "pkg/mio/io.h"
#include "pkg/msync/thread_annotations.h"
#include "pkg/mtime/time.h"

namespace spedra::mcache {

// What a writer and its followers share.
// The members marked "under pendingLock" are read and changed only with
// the store's pendingLock held.
struct WriteState {
  // Under pendingLock.
  int64_t opens = 1;
  std::atomic<int64_t> written{0};
  mchan::Event writerDone;
  // Set (under pendingLock) when the writer closed and the write can no
  // longer succeed: its followers end with this error instead of end of
  // file.
  std::optional<merrors::Error> failure;
  std::atomic<bool> failed{false};
  // The completion action; run once, by the last close.
  std::function<merrors::Status(CacheFile& closer)> onCompleteClose;
  bool completed = false;  // under pendingLock

  // The writer's values, read by the completion action.
  std::string tempPath;
  // The item's path in the pending layer (set by Create; empty: work it out).
  std::string pendingPath;
  mtime::Time creation;
  mtime::Time expiration;
  uint8_t retention = 0;
  uint8_t rank = 0;
  // Set by the writer's thread, copied by followers when they open.
  std::atomic<int64_t> expectedSize{-1};
  // The largest space reservation made for the temporary file.
  int64_t preallocated = 0;
  // What of it is counted in the store's reserved-but-unwritten bytes
  // (the writer's thread only).
  int64_t countedUnused = 0;
  uint64_t blobHash = 0;  // under pendingLock
  std::shared_ptr<Hasher> hasher;
  HasherHashFunc hasherHash;
};

class CacheFile : public File {
 public:
  CacheFile() = default;
  ~CacheFile() override;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  merrors::Result<uint64_t> BlobHash() override;
  merrors::Status Close() override;
  merrors::Status CloseWithBlobHash(uint64_t blobHash) override;
  mtime::Time Creation() override;
  int64_t ExpectedSize() const override { return expectedSize; }
  merrors::Result<size_t> Read(std::span<char> buf) override;
  merrors::Status SetExpectedSize(int64_t size) override;
  merrors::Result<size_t> Write(std::span<const char> buf) override;

  merrors::Status closeHavePendingLockAlready() SPEDRA_REQUIRES(cache->pendingLock);
  merrors::Result<std::shared_ptr<CacheFile>> openAgainHavePendingLockAlready() SPEDRA_REQUIRES(cache->pendingLock);

  // A lone reader: neither a writer nor a follower of one.
  bool ReadsStoredItem() const override { return !SharesWrite() && !hasWriter; }
  // A lone reader's stored file (the discard namespace's stand-in has
  // none).
  int StoredFd() const override;
  void SentFromStoredFd(size_t bytes) override;

  // Whether the handle belongs to a write that others may follow or
  // complete (its close then takes the store's pendingLock).
  bool SharesWrite() const { return state_ && state_->onCompleteClose; }

  // The handle's record, for messages ("%+v").
  std::string Describe() const;

  // Whether the two handles share one write's state (or both have none).
  bool SameWrite(const CacheFile& other) const { return state_ == other.state_; }

 private:
  // The store builds and completes handles; tests reach them through
  // CacheTestPeer.
  friend class Cache;
  friend class CacheTestPeer;

  Cache* cache = nullptr;
  std::string ns;
  std::string key;
  std::unique_ptr<mio::ReaddirWriteCloser> underlyingFile;
  std::string tempPath;
  bool isWriter = false;
  bool hasWriter = false;
  mtime::Time creation;
  mtime::Time expiration;
  uint8_t retention = 0;
  uint8_t rank = 0;
  int64_t expectedSize = -1;
  uint64_t blobHash = 0;
  bool blobHashLoaded = false;
  int64_t amountRead = 0;
  bool closed_ = false;
  // Writers and followers: the write's shared state. Lone readers: none.
  std::shared_ptr<WriteState> state_;

  merrors::Result<size_t> ReadFollowing(std::span<char> buf);
  // A stored item's reader learns the blob hash kept with its file, if
  // any; false when there is none.
  bool LoadBlobHashKeptWithFile();
  // Extends a writer's reservation to `target` bytes (a no-op when it
  // covers them or the file is no operating-system file). Space ahead of
  // the data (beyond `needed`, the bytes written and arriving) is taken
  // only where the disk has it: a full disk makes it settle for `needed`,
  // and only for those bytes, which have arrived, does it ask for
  // evictions and try again.
  merrors::Status ReserveUpTo(int64_t target, int64_t needed);
  merrors::Status ReserveOnce(mio::OsFile& os, int64_t target);
  // Brings the store's count of reserved but unwritten bytes up to date
  // with this writer's reservation and what it has written (all of it
  // given back once `released`).
  void AccountReservation(bool released = false);
  // The close itself. A handle that shares its write (SharesWrite) runs it
  // through closeHavePendingLockAlready, with the store's lock held; one
  // that shares nothing needs no lock.
  merrors::Status CloseSteps();
  // The writer's completion action: commit, or roll back a write that
  // failed its checks. Run by the last close of the write.
  static merrors::Status CompleteWrite(CacheFile& closer) SPEDRA_REQUIRES(closer.cache->pendingLock);
  // Cuts back a writer's unused reservation, keeps its blob hash with the
  // file (`finalBlobHash` when given, else the handle's) and closes the
  // file; the first error is kept for the close. Runs once; needs no lock.
  void ReleaseUnderlying(std::optional<uint64_t> finalBlobHash = std::nullopt);
  std::optional<merrors::Error> releaseErr_;
  // A writer on a real file, counted in the store's openWriters_.
  bool countedWriter_ = false;
  // The handle's own values, for writers and readers alike.
  static std::shared_ptr<CacheFile> NewHandle(Cache& cache, NewFileArgs& args);
  friend merrors::Result<std::shared_ptr<CacheFile>> newFileHavePendingLockAlready(Cache& cache, NewFileArgs args);
  friend std::shared_ptr<CacheFile> newStoredItemReader(Cache& cache, NewFileArgs args);
};

// The discard namespace's file: writes are counted and dropped, reads give
// `size` pseudo-random bytes.
class FakeUnderlyingFile : public mio::NamedReadWriteCloser {
 public:
  FakeUnderlyingFile(std::string name, int64_t size);
  merrors::Status Close() override { return {}; }
  std::string Name() const override;
  merrors::Result<size_t> Read(std::span<char> buf) override;
  merrors::Result<std::vector<mio::FileInfo>> Readdir(int) override { return std::vector<mio::FileInfo>{}; }
  merrors::Result<size_t> Write(std::span<const char> buf) override { return buf.size(); }

  std::string name;
  int64_t size = 0;

 private:
  uint64_t rng_;  // splitmix64 state
};

// The blob-hash digest: XXH64 with seed 0 whose all-zero sum ends in 1.
class ModifiedXXH64Hasher : public Hasher {
 public:
  ModifiedXXH64Hasher();
  ~ModifiedXXH64Hasher() override;
  ModifiedXXH64Hasher(const ModifiedXXH64Hasher&) = delete;
  ModifiedXXH64Hasher& operator=(const ModifiedXXH64Hasher&) = delete;

  int BlockSize() const override { return 32; }
  void Reset() override;
  int Size() const override { return 8; }
  std::string Sum(std::string_view prefix) const override;
  merrors::Result<size_t> Write(std::span<const char> bytes) override;
  // The digest as a number (never 0).
  uint64_t Sum64() const;

 private:
  void* delegate_;  // XXH64_state_t*
};

}  // namespace spedra::mcache
