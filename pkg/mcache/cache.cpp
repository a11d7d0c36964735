#include "pkg/mcache/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/config/config.h"
#include "pkg/i15n/logger_setup.h"
#include "pkg/mio/md5.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mcache {

namespace {

constexpr uint32_t kDirMode = 0775;
constexpr int64_t kPreallocateTestSize = 1048576;
constexpr size_t kDefaultCommittedChanSize = 100000;

mtime::Time FromTimespec(const struct timespec& ts) { return mtime::Unix(ts.tv_sec, ts.tv_nsec); }

merrors::Status DefaultRemove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // The directory error only when the path is a directory.
  const int rmdir_err = errno;
  return merrors::Fail(merrors::Error::Os("remove", path, rmdir_err == ENOTDIR ? unlink_err : rmdir_err));
}

merrors::Status DefaultRemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return merrors::Fail(merrors::Error::Os("unlinkat", path, ec.value()));
  return {};
}

merrors::Result<mio::FileInfo> DefaultStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return merrors::Fail(merrors::Error::Os("stat", path, errno));
  mio::FileInfo info;
  info.name = mfilepath::Base(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = FromTimespec(st.st_mtim);
  info.access_time = FromTimespec(st.st_atim);
  return info;
}

merrors::Status DefaultRename(const std::string& from, const std::string& to) {
  // The file system runs renames across directories one at a time, all
  // behind one lock; a new name for a file that gets no replacement (a new
  // link, then the old name removed) runs beside others. A crash in
  // between leaves the old name too, in the pending layer that every start
  // discards. Anything else (a replacement, a directory, a file system
  // without links) is a rename.
  if (mfilepath::Dir(from) != mfilepath::Dir(to) && ::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return {};
    (void)::unlink(to.c_str());
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return merrors::Fail(merrors::Error::Os("rename", from + " " + to, errno));
}

merrors::Status DefaultMkdirAll(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return merrors::Fail(merrors::Error::Os("mkdir", path, ENOTDIR));
  }
  const std::string parent = mfilepath::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto p = DefaultMkdirAll(parent, mode); !p) return p;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  const int err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return merrors::Fail(merrors::Error::Os("mkdir", path, err));
}

merrors::Result<std::unique_ptr<mio::ReaddirWriteCloser>> DefaultOpen(const std::string& path) {
  auto f = mio::OpenFile(path, O_RDONLY);
  if (!f) return merrors::Fail(f.error());
  return std::unique_ptr<mio::ReaddirWriteCloser>(std::move(*f));
}

merrors::Result<std::unique_ptr<mio::NamedReadWriteCloser>> DefaultTempFile(const std::string& dir,
                                                                            const std::string& prefix) {
  auto f = mio::CreateTemp(dir, prefix);
  if (!f) return merrors::Fail(f.error());
  return std::unique_ptr<mio::NamedReadWriteCloser>(std::move(*f));
}

merrors::Status SyncPath(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) {
    // A file that is gone needs no sync (its move counted as done).
    if (errno == ENOENT) return {};
    return merrors::Fail(merrors::Error::Os("open", path, errno));
  }
  const int rc = directory ? ::fsync(fd) : ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return merrors::Fail(merrors::Error::Os(directory ? "fsync" : "fdatasync", path, err));
  return {};
}

// Small batches sync their own files and directories; larger ones flush
// the file system once. On a file system without a journal every fsync is
// a flush of the device's cache, so one flush per batch beats one per file
// and directory by far, even though it also writes back other writers'
// dirty pages. Writers start their file's write-back at close, so the
// flush finds most of the batch's data written already.
constexpr size_t kSyncfsThreshold = 8;

merrors::Status DefaultSyncCommitted(const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
  if (files.size() > kSyncfsThreshold && !dirs.empty()) {
    const int fd = ::open(dirs.front().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd >= 0) {
      const int rc = ::syncfs(fd);
      const int err = errno;
      ::close(fd);
      if (rc == 0) return {};
      if (err != ENOSYS) return merrors::Fail(merrors::Error::Os("syncfs", dirs.front(), err));
    }
  }
  for (const auto& f : files) {
    if (auto st = SyncPath(f, false); !st) return st;
  }
  for (const auto& d : dirs) {
    if (auto st = SyncPath(d, true); !st) return st;
  }
  return {};
}

merrors::Status Fallocate(mio::OsFile& f, int64_t size, const FallocateFunc& fallocate) {
  int rc = 0;
  if (fallocate) {
    rc = fallocate(f.Fd(), 0, size);
  } else if (::fallocate(f.Fd(), 0, 0, size) != 0) {
    rc = errno;
  }
  if (rc != 0) return merrors::Fail(merrors::Error::Os("fallocate", f.Name(), rc));
  return {};
}

}  // namespace

merrors::Result<DiskUsage> PlatformDiskUsage(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return merrors::Fail(merrors::Error::Os("statvfs", path, errno));
  DiskUsage u;
  const uint64_t frsize = vfs.f_frsize;
  u.Total = static_cast<uint64_t>(vfs.f_blocks) * frsize;
  u.Free = static_cast<uint64_t>(vfs.f_bavail) * frsize;
  u.Used = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * frsize;
  if (u.Used + u.Free > 0) u.UsedPercent = static_cast<double>(u.Used) / static_cast<double>(u.Used + u.Free) * 100;
  return u;
}

Config NewMCacheConfig(const config::Config& cfg, std::shared_ptr<i15n::I15N> instrm) {
  Config c;
  c.Instrm = std::move(instrm);
  c.OrgID = cfg.OrgID;
  c.Dir = mfilepath::JoinPath(cfg.PersistPath(), cfg.CacheDir);
  c.DirSplit = cfg.CacheDirSplit;
  c.BlobHashRequired = cfg.ProtobufBlobHashRequired;
  c.BlobHashValidateWrites = cfg.ProtobufBlobHashValidatePuts;
  c.MinFreeBytes = cfg.CacheMinFreeBytes;
  c.MinFreePercent = cfg.CacheMinFreePercent;
  c.EvictUntilFreeBytes = cfg.CacheEvictUntilFreeBytes;
  c.EvictUntilFreePercent = cfg.CacheEvictUntilFreePercent;
  c.MaxUsedBytes = cfg.CacheMaxUsedBytes;
  c.MaxUsedPercent = cfg.CacheMaxUsedPercent;
  c.EvictUntilUsedBytes = cfg.CacheEvictUntilUsedBytes;
  c.EvictUntilUsedPercent = cfg.CacheEvictUntilUsedPercent;
  c.MaxPending = cfg.CacheMaxPending;
  c.NoAccessTimes = cfg.CacheNoAccessTimes;
  c.MonitorInterval = cfg.CacheMonitorInterval;
  c.CommittedChanSize = cfg.ProtobufForwardPutsQueue;
  return c;
}

Metrics NewMetrics(i15n::I15N& instrm, std::string_view component) {
  std::string comp = component.empty() ? std::string("cache") : std::string(component);
  const bool ends_in_cache = comp.size() >= 5 && comp.compare(comp.size() - 5, 5, "cache") == 0;
  const std::string prefix = ends_in_cache ? "" : "cache_";
  Metrics m;
  m.Hits = instrm.Counter(comp, prefix + "hits");
  m.Misses = instrm.Counter(comp, prefix + "misses");
  m.BytesIn = instrm.Counter(comp, prefix + "bytes_in");
  m.BytesOut = instrm.Counter(comp, prefix + "bytes_out");
  return m;
}

Cache::~Cache() = default;

merrors::Result<std::shared_ptr<Cache>> Cache::New(Config cfg) {
  if (!cfg.Instrm) return merrors::Failf("cache: no instrumentation handle");
  std::shared_ptr<Cache> c(new Cache());
  i15n::I15N& instrm = *cfg.Instrm;

  c->metricBytesStored = instrm.Gauge("cache", "bytes_stored");
  c->metricFilesStored = instrm.Gauge("cache", "files_stored");
  c->metricBytesEvicted = instrm.Counter("cache", "bytes_evicted");
  c->metricFilesEvicted = instrm.Counter("cache", "files_evicted");
  c->metricBytesEvictedUnscheduled = instrm.Counter("cache", "bytes_evicted_unscheduled");
  c->metricFilesEvictedUnscheduled = instrm.Counter("cache", "files_evicted_unscheduled");
  c->cacheMetrics = NewMetrics(instrm, "cache");

  size_t committed_capacity = kDefaultCommittedChanSize;
  if (cfg.CommittedChanSize < 0) {
    committed_capacity = 0;
  } else if (cfg.CommittedChanSize > 0) {
    committed_capacity = static_cast<size_t>(cfg.CommittedChanSize);
  }
  c->committedChan = std::make_shared<mchan::Chan<std::string>>(committed_capacity);

  c->orgID = cfg.OrgID;
  c->orgIDDigestOf = c->orgID;
  c->orgIDDigest = mio::MD5String(c->orgID);
  c->dir = cfg.Dir;
  c->discardNamespace = cfg.DiscardNamespace;
  c->dirSplit = cfg.DirSplit;
  c->blobHashRequired = cfg.BlobHashRequired;
  c->blobHashValidateWrites = cfg.BlobHashValidateWrites;
  c->minFreeBytes = cfg.MinFreeBytes;
  c->minFreePercent = cfg.MinFreePercent;
  c->evictUntilFreeBytes = cfg.EvictUntilFreeBytes;
  c->evictUntilFreePercent = cfg.EvictUntilFreePercent;
  c->maxUsedBytes = cfg.MaxUsedBytes;
  c->maxUsedPercent = cfg.MaxUsedPercent;
  c->evictUntilUsedBytes = cfg.EvictUntilUsedBytes;
  c->evictUntilUsedPercent = cfg.EvictUntilUsedPercent;
  c->maxPending = cfg.MaxPending;
  c->noAccessTimes = cfg.NoAccessTimes;
  c->monitorInterval = cfg.MonitorInterval;

  c->osOpen = DefaultOpen;
  c->osRemove = DefaultRemove;
  c->osRemoveAll = DefaultRemoveAll;
  c->osStat = DefaultStat;
  c->osRename = DefaultRename;
  c->osMkdirAll = DefaultMkdirAll;
  c->osTempFile = DefaultTempFile;
  c->newFileHavePendingLockAlready = [](Cache& cache, NewFileArgs args) {
    return mcache::newFileHavePendingLockAlready(cache, std::move(args));
  };
  c->syncCommitted = DefaultSyncCommitted;
  c->diskUsage = cfg.diskUsage ? cfg.diskUsage : DiskUsageFunc(PlatformDiskUsage);

  if (c->maxUsedBytes == 0) c->maxUsedBytes = -1;
  if (c->maxUsedPercent == 0) c->maxUsedPercent = -1;
  if (c->monitorInterval < mtime::Second) c->monitorInterval = mtime::Second;
  if (c->discardNamespace.empty()) c->discardNamespace = "memory-discard";

  c->logger = instrm.Logger().With({mlog::String("component", "cache"), mlog::Uint("subprocess_id", i15n::NewID())});

  if (c->dir.empty()) c->dir = ".";
  Cache* self = c.get();
  c->evict = [self](uint64_t bytes, bool scheduled) { self->standardEvict(bytes, scheduled); };

  // Items left in the pending layer were never committed: discard them.
  // A leftover of an interrupted earlier reset goes first, or the rename
  // onto it would fail at every start.
  const std::string pending_layer = mfilepath::Join({c->dir, "cachedbpending"});
  const std::string previous = pending_layer + "previous";
  (void)c->osRemoveAll(previous);
  if (auto st = c->osStat(pending_layer); st) {
    if (auto mv = c->osRename(pending_layer, previous); !mv) return merrors::Fail(mv.error());
    (void)c->osRemoveAll(previous);
  } else if (!merrors::Is(st.error(), merrors::ErrNotExist)) {
    return merrors::Fail(st.error());
  }

  if (auto st = c->cairnNew(); !st) return merrors::Fail(st.error());
  if (auto st = c->recoverInterruptedBatches(); !st) {
    c->logger.Error("error repairing items of an interrupted batch", {mlog::Err(st.error())});
  }

  // Preallocation only where the file system supports it.
  std::string test_path;
  std::optional<merrors::Error> test_err;
  if (auto mk = c->osMkdirAll(pending_layer, kDirMode); !mk) {
    test_err = mk.error();
  } else if (auto tf = c->osTempFile(pending_layer, ".test-preallocate."); !tf) {
    test_err = tf.error();
  } else {
    test_path = (*tf)->Name();
    if (auto* os = dynamic_cast<mio::OsFile*>(tf->get())) {
      if (auto fa = Fallocate(*os, kPreallocateTestSize, cfg.fallocate); !fa) test_err = fa.error();
    } else {
      test_err = merrors::Error("the temporary-file operation gave no operating-system file");
    }
    (void)(*tf)->Close();
    (void)c->osRemove(test_path);
  }
  if (test_err) {
    c->preallocate = [](mio::OsFile&, int64_t) -> merrors::Status { return {}; };
    c->logger.Warn("not enabling preallocations; test case failed",
                   {mlog::String("path", test_path), mlog::Err(*test_err)});
  } else {
    FallocateFunc fallocate = cfg.fallocate;
    c->preallocate = [fallocate](mio::OsFile& f, int64_t size) -> merrors::Status {
      if (auto st = Fallocate(f, size, fallocate); !st) return st;
      if (auto pos = f.Seek(0, SEEK_SET); !pos) return merrors::Fail(pos.error());
      return {};
    };
  }

  // Settings that cannot work on this disk are only reported.
  auto check_disk = [&](const char* name, int64_t setting, uint64_t total) {
    if (setting >= 0 && static_cast<uint64_t>(setting) >= total) {
      c->logger.Error(fmt::format("BAD CACHE EVICTION SETTINGS: {} is set to {} but the disk size is only {}", name,
                                  setting, total));
    }
  };
  if (auto du = c->diskUsage(c->dir); !du) {
    c->logger.Error("diskUsage error", {mlog::Err(du.error())});
  } else {
    check_disk("minFreeBytes", c->minFreeBytes, du->Total);
    check_disk("evictUntilFreeBytes", c->evictUntilFreeBytes, du->Total);
    check_disk("maxUsedBytes", c->maxUsedBytes, du->Total);
    check_disk("evictUntilUsedBytes", c->evictUntilUsedBytes, du->Total);
  }
  if (c->evictUntilFreeBytes >= 0 && c->minFreeBytes >= 0 && c->evictUntilFreeBytes <= c->minFreeBytes) {
    c->logger.Error(fmt::format(
        "BAD CACHE EVICTION SETTINGS: evictUntilFreeBytes is set to {} and is less than or equals the minFreeBytes "
        "setting of {}",
        c->evictUntilFreeBytes, c->minFreeBytes));
  }
  if (c->evictUntilUsedBytes >= 0 && c->maxUsedBytes >= 0 && c->evictUntilUsedBytes >= c->maxUsedBytes) {
    c->logger.Error(fmt::format(
        "BAD CACHE EVICTION SETTINGS: evictUntilUsedBytes is set to {} and exceeds or equals the maxUsedBytes "
        "setting of {}",
        c->evictUntilUsedBytes, c->maxUsedBytes));
  }
  return c;
}

merrors::Status Cache::cairnNew() {
  cairn::Options opts = cairn::DefaultOptions;
  opts.Timeout = std::chrono::seconds(1);
  const std::string db_dir = mfilepath::Join({dir, "cachedb"});
  const std::string db_path = mfilepath::Join({db_dir, "cairn.db"});
  auto opened = cairn::Open(db_path, 0664, &opts);
  if (!opened) {
    if (auto mk = osMkdirAll(db_dir, kDirMode); !mk) return mk;
    opened = cairn::Open(db_path, 0664, &opts);
    if (!opened) {
      return merrors::Fail(merrors::Error::WithCause(
          fmt::format("cannot open cairn database: {}", opened.error().Message()), opened.error()));
    }
  }
  db = std::move(*opened);
  return db->Update([](cairn::Tx& tx) -> merrors::Status {
    for (std::string_view name :
         {metaBucketName, cacheBucketName, expirationBucketName, evictionBucketName, creationBucketName}) {
      if (auto b = tx.CreateBucketIfNotExists(name); !b) return merrors::Fail(b.error());
    }
    return {};
  });
}

void Cache::commitPending() {
  pendingMap taken;
  std::vector<std::string> keys_in_flight;
  std::unique_lock batch(batchLock, std::defer_lock);
  {
    std::lock_guard lock(pendingLock);
    batch.lock();
    taken.swap(pending);
    pendingCount = 0;
    for (const auto& [ns, keys] : taken) {
      for (const auto& [key, entry] : keys) {
        // Access times move no file.
        if (entry.action != pendingAction::kAccess) keys_in_flight.push_back(cacheKey(ns, key));
      }
    }
    for (const auto& ck : keys_in_flight) ++inflightKeys[ck];
    if (!keys_in_flight.empty()) ++batchSeq;
  }
  cairnCommitPending(std::move(taken));
  batch.unlock();
  if (keys_in_flight.empty()) return;
  std::lock_guard lock(pendingLock);
  ++batchSeq;
  for (const auto& ck : keys_in_flight) {
    if (auto it = inflightKeys.find(ck); it != inflightKeys.end() && --it->second <= 0) inflightKeys.erase(it);
  }
}

merrors::Status Cache::Cleanup() {
  while (commitPendingCh.TryRecv()) {
  }
  if (commitPendingCh.Closed() || cleanedUp.exchange(true)) return {};
  commitPendingCh.Close();
  workerDoorbell.Ring();
  commitPending();
  return db->Close();
}

void Cache::signalCommitPending() {
  (void)commitPendingCh.TrySend(true);
  workerDoorbell.Ring();
}

void Cache::requestEviction(uint64_t bytes) {
  (void)evictChan.TrySend(bytes);
  workerDoorbell.Ring();
}

namespace {

std::string SplitDigits(const std::string& digest, int64_t dir_split) {
  // Outside 0..32 the split is clamped, so a bad value handed in directly
  // still gives usable paths.
  const int64_t n = std::clamp<int64_t>(dir_split, 0, static_cast<int64_t>(digest.size()));
  return digest.substr(0, static_cast<size_t>(n));
}

}  // namespace

std::vector<std::string> Cache::pathSegsForPendingLayer(std::string_view ns, std::string_view key) const {
  const std::string key_md5 = mio::MD5String(key);
  // The organisation's digest is the same in every path.
  std::string org_md5 = orgID == orgIDDigestOf ? orgIDDigest : mio::MD5String(orgID);
  return {dir, "cachedbpending", std::move(org_md5), mio::MD5String(ns), SplitDigits(key_md5, dirSplit), key_md5};
}

std::pair<std::string, std::string> Cache::pendingAndCommittedPaths(std::string_view ns, std::string_view key) const {
  auto segs = pathSegsForPendingLayer(ns, key);
  std::string pending_path = joinSegs(segs);
  segs[1] = "cachedb";
  return {std::move(pending_path), joinSegs(segs)};
}

std::vector<std::string> Cache::pathSegsToCommittedLayer(std::string_view ns, std::string_view key) const {
  auto segs = pathSegsForPendingLayer(ns, key);
  segs[1] = "cachedb";
  return segs;
}

std::vector<std::string> Cache::pathSegsToBetaLayer(std::string_view ns, std::string_view key) const {
  auto segs = pathSegsForPendingLayer(ns, key);
  segs[1] = "cache";
  return segs;
}

std::vector<std::string> Cache::pathNamespaceSegsForPendingLayer(std::string_view ns) const {
  return {dir, "cachedbpending", mio::MD5String(orgID), mio::MD5String(ns)};
}

std::string Cache::joinSegs(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (s.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += s;
  }
  return mfilepath::Clean(out);
}

std::string Cache::pendingPath(std::string_view ns, std::string_view key) const {
  return joinSegs(pathSegsForPendingLayer(ns, key));
}

std::string Cache::committedPath(std::string_view ns, std::string_view key) const {
  return joinSegs(pathSegsToCommittedLayer(ns, key));
}

std::string Cache::betaPath(std::string_view ns, std::string_view key) const {
  return joinSegs(pathSegsToBetaLayer(ns, key));
}

}  // namespace spedra::mcache
