#include "pkg/mcache/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "pkg/mcache/parallel.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mcache {

namespace {

// Tries of a tree removal whose entries another thread removes meanwhile.
constexpr int kRemoveAllTries = 5;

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
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return {};
    // An entry that vanished during the walk (removed by another thread)
    // is no error; whatever is left is walked again.
    if (ec.value() == ENOENT) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
      if (attempt < kRemoveAllTries) continue;
    }
    return merrors::Fail(merrors::Error::Os("unlinkat", path, ec.value()));
  }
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
    // The old name stays: the new link goes again, and the rename below
    // replaces it whether or not that removal worked.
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

// A batch's syncs run side by side, each waiting only for its own file's
// or directory's writes: a flush of the whole file system would also wait
// for every other writer of the disk (a build, another service), which
// may hold far more dirty data than the batch. On a journalling file
// system syncs that run at once share the journal commits they wait for.
// Writers start their file's write-back at close, so most of a batch's
// data is on its way before its sync.
constexpr size_t kSyncsPerThread = 16;
constexpr size_t kMaxSyncThreads = 128;

}  // namespace

FileOps StandardFileOps() {
  FileOps ops;
  ops.osOpen = DefaultOpen;
  ops.osRemove = DefaultRemove;
  ops.osRemoveAll = DefaultRemoveAll;
  ops.osStat = DefaultStat;
  ops.osRename = DefaultRename;
  ops.osMkdirAll = DefaultMkdirAll;
  ops.osTempFile = DefaultTempFile;
  return ops;
}

bool OpensWithPlatform(const FileOps& ops) {
  auto* const* fn = ops.osOpen.target<decltype(&DefaultOpen)>();
  return fn != nullptr && *fn == &DefaultOpen;
}

merrors::Status StandardSyncCommitted(const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
  const size_t n = files.size() + dirs.size();
  std::vector<std::optional<merrors::Error>> errors(n);
  forEachParallel(n, kSyncsPerThread, kMaxSyncThreads, [&](size_t i) {
    auto st = i < files.size() ? SyncPath(files[i], false) : SyncPath(dirs[i - files.size()], true);
    if (!st) errors[i] = st.error();
  });
  for (auto& e : errors) {
    if (e) return merrors::Fail(std::move(*e));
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

}  // namespace spedra::mcache
