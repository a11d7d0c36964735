/*
 * Replaces files so that a reader sees either the old content or the new, never a half-written
 * file. The bytes go to a uniquely named temporary file, which is synced, closed and renamed over
 * the target, after which the directory is synced so that the new name lasts. An AtomicFile owns
 * its descriptor and temporary file until the commit; a failed step before the rename, or
 * destruction without a commit, discards both. Each failure carries the step it happened in, which
 * the plain WriteFile turns into a message prefix.
 */
#include "pkg/mfs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <random>

namespace spedra::mfs {

namespace {

// Trailing slashes are dropped first, so "/a/b//" gives "b". A bare "/" gives an empty name.
std::string_view BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Nine random decimal digits.
std::string RandomSuffix() {
  // Each thread has its own generator, so no lock is needed. Mixing in the process id keeps
  // processes apart even if their random devices gave the same value.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
  std::uniform_int_distribution<uint32_t> dist(0, 999999999);
  return fmt::format("{:09d}", dist(rng));
}

// Built with append: GCC 12 warns falsely (-Wrestrict) on "lit" + string.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string JoinDir(const std::string& dir, std::string_view name) {
  if (dir == "/") return Concat({"/", name});
  return Concat({dir, "/", name});
}

// Creates a new file exclusively under a fresh random name; retries on
// collisions only.
merrors::Result<std::pair<std::string, int>> CreateUnique(const std::string& dir, std::string_view prefix,
                                                          mode_t mode) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = JoinDir(dir, std::string(prefix) + RandomSuffix());
    // O_EXCL makes the kernel refuse a name that already exists, so the file is new and no other
    // file is ever opened or truncated.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_pair(std::move(name), fd);
    if (errno != EEXIST) return merrors::Fail(merrors::Error::Os("open", name, errno));
  }
  // Every attempt hit an existing name. The error shows the pattern with "*" in place of the
  // digits.
  return merrors::Fail(merrors::Error::Os("open", JoinDir(dir, std::string(prefix) + "*"), EEXIST));
}

merrors::Status WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return merrors::Fail(merrors::Error::Os("write", name, errno));
    }
    // A write may take fewer bytes than asked for, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The errors on which KeepPreviousCopy gives up on a hard link and copies the bytes instead. A
// name collision is not among them, since a new name solves that.
bool LinkUnsupported(int err) {
  return err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS ||
         err == EACCES;
}

// Copies `path` into a new temporary file of `dir` and returns its name.
merrors::Result<std::string> CopyToTemp(const std::string& path, const std::string& dir, std::string_view prefix) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // The errno is saved first because close() may overwrite it.
    int err = errno;
    ::close(in);
    return merrors::Fail(merrors::Error::Os("stat", path, err));
  }
  // The copy asks for the source's permission bits, from which the process's umask may still take
  // some away.
  auto created = CreateUnique(dir, prefix, st.st_mode & 07777);
  if (!created) {
    ::close(in);
    return merrors::Fail(created.error());
  }
  auto [tmp, out] = *created;
  merrors::Status status;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = merrors::Fail(merrors::Error::Os("read", path, errno));
      break;
    }
    if (n == 0) break;
    status = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), tmp);
    if (!status) break;
  }
  ::close(in);
  if (status && ::fsync(out) != 0) status = merrors::Fail(merrors::Error::Os("sync", tmp, errno));
  // The close comes first in the condition so that it runs even after an earlier failure, whose
  // error is then the one kept.
  if (::close(out) != 0 && status) status = merrors::Fail(merrors::Error::Os("close", tmp, errno));
  if (!status) {
    ::unlink(tmp.c_str());
    return merrors::Fail(status.error());
  }
  return tmp;
}

}  // namespace

// For example, "a/b" gives "a", "/b" gives "/" and a plain "b" gives ".".
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view StepName(Step step) {
  switch (step) {
    case Step::kCreateTemp:
      return "create temporary file";
    case Step::kWrite:
      return "write temporary file";
    case Step::kClose:
      return "close temporary file";
    case Step::kRename:
      return "rename temporary file";
    case Step::kSyncDir:
      return "sync directory";
  }
  return "save";
}

// Creates missing parents first, by recursion. For "/a/b/c/" the trailing slash is skipped, j
// stops at 5 just after the slash before "c", and the call recurses on "/a/b". The recursion ends
// at a directory that exists or at a path with no parent left to split off.
merrors::Status MkdirAll(std::string_view dir_view, mode_t mode) {
  std::string dir(dir_view);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return merrors::Fail(merrors::Error::Os("mkdir", dir, ENOTDIR));
  }
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) {
    if (auto parent = MkdirAll(dir.substr(0, j - 1), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created the directory since the check above, and that counts as
    // success.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return merrors::Fail(merrors::Error::WithCause(fmt::format("mkdir {}: {}", dir, merrors::ErrnoText(err)),
                                                   merrors::Error::Errno(err)));
  }
  return {};
}

merrors::Status SyncDir(std::string_view dir) {
  std::string d(dir);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", d, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory and answer with one of these errors, which is
  // treated as success.
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP) {
    return merrors::Fail(merrors::Error::Os("sync", d, err));
  }
  return {};
}

// Gives the current content a second name, by hard link where possible. The link keeps the old
// content because a later rename over the path replaces the name and leaves the old file's data
// alone.
merrors::Status KeepPreviousCopy(std::string_view path_view) {
  std::string path(path_view);
  std::string dir = DirOf(path);
  std::string previous = path + std::string(kPreviousSuffix);
  std::string prefix = Concat({".", BaseOf(path), kPreviousSuffix, "."});
  // The link (or copy) gets a temporary name first so that replacing an
  // older ".previous" is one atomic rename.
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    std::string candidate = JoinDir(dir, prefix + RandomSuffix());
    if (::link(path.c_str(), candidate.c_str()) == 0) {
      tmp = std::move(candidate);
      break;
    }
    int err = errno;
    // A taken name is tried again with a new suffix. Once the attempts run out, the collision is
    // reported as a link error.
    if (err == EEXIST && attempt < 10000) continue;
    if (!LinkUnsupported(err)) return merrors::Fail(merrors::Error::Os("link", path, err));
    auto copied = CopyToTemp(path, dir, prefix);
    if (!copied) return merrors::Fail(copied.error());
    tmp = std::move(*copied);
    break;
  }
  if (::rename(tmp.c_str(), previous.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return merrors::Fail(merrors::Error::Os("rename", tmp + " " + previous, err));
  }
  return {};
}

SaveResult<AtomicFile> AtomicFile::Create(std::string_view target, mode_t mode, std::string_view temp_prefix) {
  std::string t(target);
  std::string dir = DirOf(t);
  // The temporary file is put in the target's own directory, as a rename cannot cross file
  // systems. For "/etc/app.conf" the default name is "/etc/.app.conf." followed by nine digits.
  std::string prefix = temp_prefix.empty() ? Concat({".", BaseOf(t), "."}) : std::string(temp_prefix);
  auto created = CreateUnique(dir, prefix, mode);
  if (!created) return tl::unexpected(SaveError{Step::kCreateTemp, created.error()});
  // A file replaced by root (an administrator's `sudo ... config set`)
  // keeps its owner, so that the unprivileged agent it belongs to can
  // still read it; failing that (not root) the writer owns it, as always.
  struct stat existing {};
  struct stat temp {};
  if (::stat(t.c_str(), &existing) == 0 && ::fstat(created->second, &temp) == 0 &&
      (existing.st_uid != temp.st_uid || existing.st_gid != temp.st_gid)) {
    const int ignored = ::fchown(created->second, existing.st_uid, existing.st_gid);
    (void)ignored;
  }
  return AtomicFile(std::move(t), std::move(created->first), created->second);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_path_(std::move(other.temp_path_)), fd_(other.fd_), done_(other.done_) {
  // The moved-from object must own nothing, or its destructor would close the descriptor and
  // delete the temporary file now held here.
  other.fd_ = -1;
  other.done_ = true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // This object's own unfinished file is discarded before it takes over the other one.
    Abort();
    target_ = std::move(other.target_);
    temp_path_ = std::move(other.temp_path_);
    fd_ = other.fd_;
    done_ = other.done_;
    other.fd_ = -1;
    other.done_ = true;
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

// Can be called repeatedly. The descriptor and the file are tracked apart because Commit closes
// the descriptor while the temporary file still has to be removed on failure. After a successful
// rename it does nothing.
void AtomicFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_) {
    ::unlink(temp_path_.c_str());
    done_ = true;
  }
}

SaveResult<void> AtomicFile::Write(std::string_view bytes) {
  if (done_ || fd_ < 0) {
    return tl::unexpected(SaveError{Step::kWrite, merrors::Error::Os("write", temp_path_, EBADF)});
  }
  auto status = WriteAll(fd_, bytes, temp_path_);
  if (!status) {
    SaveError e{Step::kWrite, status.error()};
    Abort();
    return tl::unexpected(std::move(e));
  }
  return {};
}

SaveResult<void> AtomicFile::Commit(KeepPrevious keep) {
  if (done_ || fd_ < 0) {
    return tl::unexpected(SaveError{Step::kClose, merrors::Error::Os("close", temp_path_, EBADF)});
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file whose content was never written.
  if (::fsync(fd_) != 0) {
    // The error is built before Abort(), whose system calls may change errno.
    SaveError e{Step::kWrite, merrors::Error::Os("sync", temp_path_, errno)};
    Abort();
    return tl::unexpected(std::move(e));
  }
  int rc = ::close(fd_);
  // The descriptor is given up even when close() fails, so that Abort() does not close a number
  // that may already belong to another file.
  fd_ = -1;
  if (rc != 0) {
    SaveError e{Step::kClose, merrors::Error::Os("close", temp_path_, errno)};
    Abort();
    return tl::unexpected(std::move(e));
  }
  if (keep == KeepPrevious::kYes) {
    struct stat st {};
    // Only a regular file is kept. On a first save there is no target, and lstat does not follow a
    // symbolic link, so both cases skip this.
    if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      (void)KeepPreviousCopy(target_);  // best effort: the new file matters more
    }
  }
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    SaveError e{Step::kRename, merrors::Error::Os("rename", temp_path_ + " " + target_, errno)};
    Abort();
    return tl::unexpected(std::move(e));
  }
  // From here on the temporary name is gone and there is nothing to undo. A failure to sync the
  // directory is still reported, but with the new content already in place.
  done_ = true;
  auto synced = SyncDir(DirOf(target_));
  if (!synced) return tl::unexpected(SaveError{Step::kSyncDir, synced.error()});
  return {};
}

SaveResult<void> WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t mode, KeepPrevious keep) {
  auto file = AtomicFile::Create(path, mode);
  if (!file) return tl::unexpected(file.error());
  // Returning early is enough to clean up, as the destructor discards whatever is left.
  if (auto w = file->Write(bytes); !w) return w;
  return file->Commit(keep);
}

merrors::Status WriteFile(std::string_view path, std::string_view bytes, mode_t mode, KeepPrevious keep) {
  auto r = WriteFileAtomic(path, bytes, mode, keep);
  // The step becomes the outer text, as in "create temporary file: open /x/.y.012345678:
  // permission denied", and the original error stays as the cause for Is().
  if (!r) return merrors::Fail(r.error().error.Wrap(StepName(r.error().step)));
  return {};
}

}  // namespace spedra::mfs
