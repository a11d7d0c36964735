#include "pkg/mcache/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "pkg/mcache/kept_blob_hash.h"
#include "pkg/mtext/quote.h"

namespace spedra::mcache {

namespace {

constexpr auto kFollowerWait = std::chrono::milliseconds(100);
// The smallest step reserved ahead for an item of unknown size.
constexpr int64_t kUnknownSizeMinStep = int64_t{64} << 10;

// The checks of a finished write: size, then digest.
std::optional<merrors::Error> CheckWrite(const WriteState& s) {
  const int64_t written = s.written.load();
  const int64_t expected = s.expectedSize.load();
  if (expected >= 0 && written != expected) {
    return merrors::Errorf("expected size mismatch {} != {}", expected, written);
  }
  if (s.hasher && s.hasherHash) {
    const std::string sum = s.hasher->Sum("");
    std::string computed;
    computed.reserve(sum.size() * 2);
    for (unsigned char c : sum) computed += fmt::format("{:02x}", c);
    const std::string expected_text = s.hasherHash();
    if (computed != expected_text) {
      return merrors::Errorf("hash mismatch {} != {}", mtext::Quote(computed), mtext::Quote(expected_text));
    }
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<CacheFile> CacheFile::NewHandle(Cache& cache, NewFileArgs& args) {
  auto f = std::make_shared<CacheFile>();
  f->cache = &cache;
  f->ns = std::move(args.ns);
  f->key = std::move(args.key);
  f->underlyingFile = std::move(args.underlyingFile);
  f->tempPath = std::move(args.tempPath);
  f->isWriter = args.forWriting;
  f->hasWriter = args.forWriting;
  f->creation = args.creation;
  f->expiration = args.expiration;
  f->retention = args.retention;
  f->rank = args.rank;
  f->blobHash = args.blobHash;
  f->blobHashLoaded = args.forWriting || args.blobHash != 0;
  f->expectedSize = args.size;
  return f;
}

// The writer's completion action: commit, or roll back a write that failed
// its checks.
merrors::Status CacheFile::CompleteWrite(CacheFile& closer) {
  WriteState& s = *closer.state_;
  if (s.failure) {
    closer.cache->rollbackHavePendingLockAlready(closer.ns, closer.key, closer);
    return merrors::Fail(*s.failure);
  }
  auto st = closer.cache->commitHavePendingLockAlready(closer.ns, closer.key, closer);
  if (!st) {
    s.failure = st.error();
    s.failed.store(true);
  }
  return st;
}

merrors::Result<std::shared_ptr<CacheFile>> newFileHavePendingLockAlready(Cache& cache, NewFileArgs args) {
  args.forWriting = true;
  std::shared_ptr<CacheFile> f = CacheFile::NewHandle(cache, args);
  auto s = std::make_shared<WriteState>();
  s->tempPath = f->tempPath;
  s->creation = f->creation;
  s->expiration = f->expiration;
  s->retention = f->retention;
  s->rank = f->rank;
  s->blobHash = f->blobHash;
  s->hasher = std::move(args.hasher);
  s->hasherHash = std::move(args.hasherHash);
  s->onCompleteClose = CacheFile::CompleteWrite;
  s->preallocated = args.reserved;
  f->state_ = std::move(s);
  f->AccountReservation();
  if (dynamic_cast<mio::OsFile*>(f->underlyingFile.get()) != nullptr) {
    cache.openWriters_.fetch_add(1);
    f->countedWriter_ = true;
  }
  if (auto st = f->SetExpectedSize(args.size); !st) {
    // The handle's store is `cache`, whose lock the caller holds. The
    // close rolls the write back; the reservation's error is the one to
    // report.
    f->cache->pendingLock.AssertHeld();
    (void)f->closeHavePendingLockAlready();
    return merrors::Fail(st.error());
  }
  return f;
}

std::shared_ptr<CacheFile> newStoredItemReader(Cache& cache, NewFileArgs args) {
  args.forWriting = false;
  return CacheFile::NewHandle(cache, args);
}

CacheFile::~CacheFile() {
  if (closed_) return;
  if (state_ && cache != nullptr) {
    // A write's handle dropped without Close still ends its part of the
    // write, or the write would never complete.
    // Nobody is left to hear how the write ended.
    msync::MutexLock lock(&cache->pendingLock);
    (void)closeHavePendingLockAlready();
  } else if (underlyingFile) {
    // A reader: nothing is lost by the close.
    (void)underlyingFile->Close();
  }
}

std::string CacheFile::Describe() const {
  return fmt::format(
      "{{namespace:{} key:{} tempPath:{} isWriter:{} hasWriter:{} creation:{} expiration:{} retention:{} rank:{} "
      "expectedSize:{} blobHash:{} blobHashLoaded:{} amountRead:{}}}",
      ns, key, tempPath, isWriter, hasWriter, creation.String(), expiration.String(), retention, rank, expectedSize,
      blobHash, blobHashLoaded, amountRead);
}

merrors::Status CacheFile::SetExpectedSize(int64_t size) {
  expectedSize = size;
  if (!isWriter) return {};
  state_->expectedSize = size;
  if (size <= 0) return {};
  // One step now; Write reserves the rest as the data comes.
  const int64_t written = state_->written.load();
  const int64_t target = std::min(size, std::max<int64_t>(written, 0) + kReservationStep);
  auto* os = dynamic_cast<mio::OsFile*>(underlyingFile.get());
  if (os == nullptr || target <= state_->preallocated) return {};
  // Nothing of it has arrived: without room it is reserved as the data
  // comes, rather than by evicting for a size that may never be sent.
  if (auto st = ReserveUpTo(target, std::max(written, state_->preallocated)); !st && !IsTransient(st.error())) {
    return st;
  }
  return {};
}

merrors::Status CacheFile::ReserveOnce(mio::OsFile& os, int64_t target) {
  if (auto st = cache->preallocate(os, target); !st) return st;
  state_->preallocated = std::max(state_->preallocated, target);
  AccountReservation();
  // The reservation rewinds the file; data already written stays where it is.
  if (const int64_t written = state_->written.load(); written > 0) {
    if (auto pos = os.Seek(written, SEEK_SET); !pos) return merrors::Fail(pos.error());
  }
  return {};
}

void CacheFile::AccountReservation(bool released) {
  const int64_t unused = released ? 0 : std::max<int64_t>(state_->preallocated - state_->written.load(), 0);
  if (unused != state_->countedUnused) {
    cache->unusedReservation_.fetch_add(unused - state_->countedUnused);
    state_->countedUnused = unused;
  }
}

merrors::Status CacheFile::ReserveUpTo(int64_t target, int64_t needed) {
  if (target <= state_->preallocated) return {};
  auto* os = dynamic_cast<mio::OsFile*>(underlyingFile.get());
  if (os == nullptr) return {};
  merrors::Status st;
  if (target > needed && cache->RoomAhead(target - std::max(needed, state_->preallocated))) {
    st = ReserveOnce(*os, target);
    if (st || !IsTransient(st.error())) return st;
  }
  if (needed <= state_->preallocated) return {};
  // The bytes that have arrived: worth making room for, and no more.
  const int64_t attempts = std::max<int64_t>(cache->newFileRetryAttempts, 1);
  for (int64_t attempt = 0; attempt < attempts; ++attempt) {
    st = ReserveOnce(*os, needed);
    if (st || !IsTransient(st.error())) return st;
    const int64_t missing = needed - state_->preallocated;
    cache->worker_->RequestEviction(
        std::min(cache->EvictionRequestFor(missing), static_cast<uint64_t>(std::max<int64_t>(needed, 0))));
    if (attempt + 1 < attempts) std::this_thread::sleep_for(cache->newFileRetryDelay.Chrono());
  }
  return st;
}

merrors::Result<size_t> CacheFile::Write(std::span<const char> buf) {
  if (!isWriter) return merrors::Failf("opened for reading only");
  if (!underlyingFile) return merrors::Fail(merrors::ErrClosed);
  if (state_->onCompleteClose) {
    // The space of the bytes about to be written, reserved ahead in steps:
    // up to the next step boundary (or the declared size), or for an item
    // of unknown size as much again as it has (at least 64 KiB, at most a
    // step).
    const int64_t written = state_->written.load();
    const auto needed = written + static_cast<int64_t>(buf.size());
    if (needed > state_->preallocated) {
      const int64_t expected = state_->expectedSize.load();
      int64_t target = needed;
      if (expected < 0) {
        target = needed + std::clamp<int64_t>(needed, kUnknownSizeMinStep, kReservationStep);
      } else if (expected >= needed) {
        target = std::min(expected, (needed / kReservationStep + 1) * kReservationStep);
      }
      if (auto st = ReserveUpTo(target, needed); !st) return merrors::Fail(st.error());
    }
  }
  if (state_->hasher) {
    if (auto r = state_->hasher->Write(buf); !r) return merrors::Fail(r.error());
  }
  auto r = underlyingFile->Write(buf);
  const size_t n = r ? *r : 0;
  state_->written.fetch_add(static_cast<int64_t>(n));
  if (state_->countedUnused > 0) AccountReservation();
  cache->cacheMetrics.BytesIn->Add(static_cast<double>(n));
  return r;
}

int CacheFile::StoredFd() const {
  if (isWriter || hasWriter || state_ || closed_ || !underlyingFile) return -1;
  const auto* os = dynamic_cast<const mio::OsFile*>(underlyingFile.get());
  return os != nullptr ? os->Fd() : -1;
}

void CacheFile::SentFromStoredFd(size_t bytes) {
  cache->cacheMetrics.BytesOut->Add(static_cast<double>(bytes));
  amountRead += static_cast<int64_t>(bytes);
}

merrors::Result<size_t> CacheFile::Read(std::span<char> buf) {
  if (isWriter) return merrors::Failf("opened for writing only");
  if (!underlyingFile) return merrors::Fail(merrors::ErrClosed);
  if (!hasWriter) {
    // A stored item's file is never changed in place (a new version is
    // renamed over the path), so the size measured at open is all there
    // is: the read that would only find the end is spared.
    if (expectedSize >= 0 && amountRead >= expectedSize && !buf.empty() &&
        dynamic_cast<mio::OsFile*>(underlyingFile.get()) != nullptr) {
      return merrors::Fail(merrors::ErrEOF);
    }
    auto r = underlyingFile->Read(buf);
    if (r) {
      cache->cacheMetrics.BytesOut->Add(static_cast<double>(*r));
      amountRead += static_cast<int64_t>(*r);
    }
    return r;
  }
  return ReadFollowing(buf);
}

merrors::Result<size_t> CacheFile::ReadFollowing(std::span<char> buf) {
  WriteState& s = *state_;
  // A write that failed ends its followers with its error: they must not
  // take a partial item for a whole one.
  auto end = [&]() -> merrors::Result<size_t> {
    if (s.failed.load()) return merrors::Fail(*s.failure);
    return merrors::Fail(merrors::ErrEOF);
  };
  if (buf.empty()) return size_t{0};
  for (;;) {
    const int64_t available = s.written.load() - amountRead;
    if (available >= 1 && !(expectedSize >= 0 && amountRead >= expectedSize && !s.writerDone.IsSet())) {
      const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(available));
      auto r = underlyingFile->Read(buf.subspan(0, want));
      if (r) {
        cache->cacheMetrics.BytesOut->Add(static_cast<double>(*r));
        amountRead += static_cast<int64_t>(*r);
        return r;
      }
      if (!mio::IsEOF(r.error())) return r;
    }
    if (s.writerDone.IsSet()) {
      if (s.written.load() - amountRead > 0) continue;
      return end();
    }
    // Nothing to read yet (or everything expected was read and the write
    // has not been checked yet): wait for more bytes or the writer's close.
    // Woken or timed out: either way the loop looks again.
    (void)s.writerDone.WaitFor(kFollowerWait);
  }
}

merrors::Status CacheFile::Close() {
  // A lone reader (or a discard-namespace writer) shares nothing with other
  // handles: its close needs no lock.
  if (!SharesWrite()) return CloseSteps();
  // Each handle has a descriptor of its own, used only by its thread: it
  // is closed before the lock is taken.
  if (!closed_) ReleaseUnderlying();
  msync::MutexLock lock(&cache->pendingLock);
  return closeHavePendingLockAlready();
}

merrors::Status CacheFile::CloseWithBlobHash(uint64_t h) {
  if (!SharesWrite()) {
    blobHash = h;
    blobHashLoaded = true;
    if (state_) state_->blobHash = h;
    return CloseSteps();
  }
  // The file keeps the final blob hash as it is released.
  if (!closed_) ReleaseUnderlying(h);
  msync::MutexLock lock(&cache->pendingLock);
  blobHash = h;
  blobHashLoaded = true;
  if (isWriter) state_->blobHash = h;
  return closeHavePendingLockAlready();
}

void CacheFile::ReleaseUnderlying(std::optional<uint64_t> finalBlobHash) {
  if (!underlyingFile) return;
  if (isWriter && state_) AccountReservation(true);
  if (isWriter && state_->preallocated > state_->written.load()) {
    // A reservation larger than what was written must not become part of
    // the item.
    if (auto* os = dynamic_cast<mio::OsFile*>(underlyingFile.get()); os != nullptr) {
      if (::ftruncate(os->Fd(), state_->written.load()) != 0) {
        releaseErr_ = merrors::Error::Os("truncate", os->Name(), errno);
      }
    }
  }
  if (isWriter) {
    // The stored item's reads learn the blob hash from the file itself.
    if (auto* os = dynamic_cast<mio::OsFile*>(underlyingFile.get()); os != nullptr) {
      KeepBlobHashWithFile(os->Fd(), finalBlobHash.value_or(blobHash));
    }
  }
  const bool others_writing = countedWriter_ && cache->openWriters_.fetch_sub(1) > 1;
  countedWriter_ = false;
  if (others_writing && !releaseErr_) {
    // The batch that commits the item makes it durable. While other writes
    // run, the batch's sync is what holds them all up: the write-back of
    // this file starts now, from this thread, so that the sync finds it
    // done. A lone writer leaves it to the sync, off its own path.
    if (auto* os = dynamic_cast<mio::OsFile*>(underlyingFile.get()); os != nullptr && state_->written.load() > 0) {
      // Only a head start: the batch's sync makes the data durable
      // whatever this returns.
      (void)::sync_file_range(os->Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  if (auto st = underlyingFile->Close(); !st && !releaseErr_) releaseErr_ = st.error();
  underlyingFile.reset();
}

merrors::Status CacheFile::closeHavePendingLockAlready() { return CloseSteps(); }

merrors::Status CacheFile::CloseSteps() {
  if (closed_) return {};
  closed_ = true;
  ReleaseUnderlying();
  std::optional<merrors::Error> close_err = std::move(releaseErr_);
  if (!state_) {
    if (close_err) return merrors::Fail(*close_err);
    return {};
  }
  if (isWriter) {
    // No byte can change after the writer's close, so the checks are made
    // here: followers still reading learn the outcome at once.
    if (auto check = CheckWrite(*state_); check && state_->onCompleteClose) {
      state_->failure = std::move(check);
      state_->failed.store(true);
    }
    state_->writerDone.Set();
  }
  --state_->opens;
  merrors::Status result;
  if (state_->opens < 1 && !state_->completed && state_->onCompleteClose) {
    state_->completed = true;
    result = state_->onCompleteClose(*this);
  }
  if (close_err) return merrors::Fail(*close_err);
  return result;
}

merrors::Result<std::shared_ptr<CacheFile>> CacheFile::openAgainHavePendingLockAlready() {
  if (tempPath.empty() || !state_) {
    return merrors::Failf("programmer error: open again called on a non-tempPath file: {}", Describe());
  }
  auto opened = cache->ops_.osOpen(tempPath);
  if (!opened) return merrors::Fail(opened.error());
  auto f = std::make_shared<CacheFile>();
  f->cache = cache;
  f->ns = ns;
  f->key = key;
  f->underlyingFile = std::move(*opened);
  f->tempPath = tempPath;
  f->isWriter = false;
  f->hasWriter = true;
  f->creation = creation;
  f->expiration = expiration;
  f->retention = retention;
  f->rank = rank;
  f->expectedSize = state_->expectedSize.load();
  f->blobHash = state_->blobHash;
  f->blobHashLoaded = blobHashLoaded;
  f->state_ = state_;
  ++state_->opens;
  return f;
}

mtime::Time CacheFile::Creation() {
  if (hasWriter) return creation;
  auto e = cache->tracking_->cairnEntry(ns, key);
  if (e && *e) return (**e).Creation;
  return mtime::Time::FromUnix(0, 0, mtime::Zone::kUTC);
}

bool CacheFile::LoadBlobHashKeptWithFile() {
  auto* os = dynamic_cast<mio::OsFile*>(underlyingFile.get());
  if (os == nullptr) return false;
  const std::optional<uint64_t> kept = BlobHashKeptWithFile(os->Fd());
  if (!kept) return false;
  blobHash = *kept;
  blobHashLoaded = true;
  return true;
}

merrors::Result<uint64_t> CacheFile::BlobHash() {
  if (!blobHashLoaded) {
    auto e = cache->tracking_->cairnEntry(ns, key);
    if (!e) {
      return merrors::Fail(
          merrors::Error::WithCause(fmt::format("unable to load blob hash for {} {}: {}", mtext::Quote(ns),
                                                mtext::Quote(key), e.error().Message()),
                                    e.error()));
    }
    if (*e) blobHash = (**e).BlobHash;
    blobHashLoaded = true;
  }
  return blobHash;
}

// --- FakeUnderlyingFile ------------------------------------------------------

namespace {

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += kGoldenGamma);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Each thread seeds once; its files then start at distinct points of the
// sequence. Making a generator per file from the system's entropy cost more
// than serving the file.
uint64_t NextFakeFileSeed() {
  thread_local uint64_t seeds = std::random_device{}() * kGoldenGamma ^ std::random_device{}();
  return SplitMix64(seeds);
}

}  // namespace

FakeUnderlyingFile::FakeUnderlyingFile(std::string n, int64_t s)
    : name(std::move(n)), size(s), rng_(NextFakeFileSeed()) {}

std::string FakeUnderlyingFile::Name() const { return name.empty() ? "fakeUnderlyingFile-tempfile" : name; }

merrors::Result<size_t> FakeUnderlyingFile::Read(std::span<char> buf) {
  if (size < 1) return merrors::Fail(merrors::ErrEOF);
  const size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(size));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = SplitMix64(rng_);
    std::memcpy(buf.data() + i, &v, 8);
  }
  if (i < n) {
    const uint64_t v = SplitMix64(rng_);
    std::memcpy(buf.data() + i, &v, n - i);
  }
  size -= static_cast<int64_t>(n);
  return n;
}

// --- ModifiedXXH64Hasher -------------------------------------------------------

ModifiedXXH64Hasher::ModifiedXXH64Hasher() : delegate_(XXH64_createState()) {
  XXH64_reset(static_cast<XXH64_state_t*>(delegate_), 0);
}

ModifiedXXH64Hasher::~ModifiedXXH64Hasher() { XXH64_freeState(static_cast<XXH64_state_t*>(delegate_)); }

void ModifiedXXH64Hasher::Reset() { XXH64_reset(static_cast<XXH64_state_t*>(delegate_), 0); }

merrors::Result<size_t> ModifiedXXH64Hasher::Write(std::span<const char> bytes) {
  XXH64_update(static_cast<XXH64_state_t*>(delegate_), bytes.data(), bytes.size());
  return bytes.size();
}

uint64_t ModifiedXXH64Hasher::Sum64() const {
  const uint64_t d = XXH64_digest(static_cast<const XXH64_state_t*>(delegate_));
  return d == 0 ? 1 : d;
}

std::string ModifiedXXH64Hasher::Sum(std::string_view prefix) const {
  std::string out(prefix);
  const uint64_t d = XXH64_digest(static_cast<const XXH64_state_t*>(delegate_));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((d >> shift) & 0xFF));
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == 0; })) out.back() = 1;
  return out;
}

std::shared_ptr<Hasher> NewModifiedXXH64Hasher() { return std::make_shared<ModifiedXXH64Hasher>(); }

uint64_t BlobHashOf(std::string_view bytes) {
  const uint64_t d = XXH64(bytes.data(), bytes.size(), 0);
  return d == 0 ? 1 : d;
}

std::string BlobHashText(uint64_t blobHash) { return fmt::format("{:016x}", blobHash); }

}  // namespace spedra::mcache
