/*
 * Wraps an operating-system file descriptor as a stream whose failures come back as error results.
 * OpenFile and CreateTemp open a descriptor and hand it to a new OsFile, which owns it from then
 * on and closes it on destruction if the caller has not. fd_ doubles as the open flag: Close sets
 * it to -1, and Read, Write, Readdir and a further Close test it first. Readdir keeps its
 * directory stream in dir_ between calls, so successive calls continue through one listing.
 */
#include "pkg/mio/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace spedra::mio {

namespace {

mtime::Time FromTimespec(const struct timespec& ts) { return mtime::Unix(ts.tv_sec, ts.tv_nsec); }

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.mod_time = FromTimespec(st.st_mtim);
  info.access_time = FromTimespec(st.st_atim);
  return info;
}

// Trailing slashes go first, but one character is kept: "/a/b//" gives "b", and "/" stays "/"
// rather than becoming empty.
std::string BaseName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(slash + 1));
}

// Each thread seeds its own generator once, so no lock is needed. The suffix may repeat;
// CreateTemp copes with a name already taken.
std::string RandomSuffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(gen()));
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }

OsFile::OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

// A failed close cannot be reported from here, so a caller who needs that result must call Close
// first.
OsFile::~OsFile() { (void)Close(); }

merrors::Result<size_t> OsFile::Read(std::span<char> buf) {
  if (fd_ < 0)
    return merrors::Fail(merrors::Error::Tagged("read " + name_ + ": file already closed", merrors::ErrClosed));
  // A zero-length read(2) returns 0, which the loop below would take for the end of the file.
  if (buf.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return merrors::Fail(merrors::ErrEOF);
    if (errno == EINTR) continue;
    return merrors::Fail(merrors::Error::Os("read", name_, errno));
  }
}

merrors::Result<size_t> OsFile::Write(std::span<const char> buf) {
  if (fd_ < 0)
    return merrors::Fail(merrors::Error::Tagged("write " + name_ + ": file already closed", merrors::ErrClosed));
  size_t done = 0;
  while (done < buf.size()) {
    // write(2) may take only part of the data: if 6 of 10 bytes go through, the next round offers
    // the last 4.
    const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return merrors::Fail(merrors::Error::Os("write", name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

merrors::Status OsFile::Close() {
  if (fd_ < 0)
    return merrors::Fail(merrors::Error::Tagged("close " + name_ + ": file already closed", merrors::ErrClosed));
  // The stream holds its own duplicate descriptor, which would leak if only fd_ were closed.
  if (dir_ != nullptr) {
    closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
  const int fd = fd_;
  // Cleared before the close, so even after a failure no later call can touch a descriptor number
  // the system may have reused.
  fd_ = -1;
  // The descriptor is gone whatever close reports (EINTR included).
  if (::close(fd) != 0 && errno != EINTR) return merrors::Fail(merrors::Error::Os("close", name_, errno));
  return {};
}

merrors::Result<std::vector<FileInfo>> OsFile::Readdir(int n) {
  if (fd_ < 0) {
    return merrors::Fail(merrors::Error::Tagged("readdirent " + name_ + ": file already closed", merrors::ErrClosed));
  }
  if (dir_ == nullptr) {
    // A duplicate descriptor, so closing the stream leaves fd_ alone.
    const int dup_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return merrors::Fail(merrors::Error::Os("readdirent", name_, errno));
    DIR* d = fdopendir(dup_fd);
    if (d == nullptr) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(dup_fd);
      return merrors::Fail(merrors::Error::Os("readdirent", name_, err));
    }
    dir_ = d;
  }
  DIR* d = static_cast<DIR*>(dir_);
  std::vector<FileInfo> out;
  for (;;) {
    if (n > 0 && out.size() >= static_cast<size_t>(n)) break;
    // readdir returns null both at the end and on failure, and only errno tells them apart. An
    // entry skipped below may have left ENOENT in it, so it is cleared on each round.
    errno = 0;
    struct dirent* e = readdir(d);  // NOLINT(concurrency-mt-unsafe): a stream of this call alone
    if (e == nullptr) {
      if (errno != 0) return merrors::Fail(merrors::Error::Os("readdirent", name_, errno));
      break;
    }
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    // Looks the entry up relative to the open directory, and describes a symbolic link itself
    // rather than its target.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed between listing and stat: skip it, as Go does.
      if (errno == ENOENT) continue;
      return merrors::Fail(merrors::Error::Os("lstat", name_ + "/" + std::string(entry), errno));
    }
    out.push_back(InfoFromStat(std::string(entry), st));
  }
  if (n > 0 && out.empty()) return merrors::Fail(merrors::ErrEOF);
  return out;
}

// Sync, Seek, Stat and Size make no closed check of their own: after Close the system call rejects
// descriptor -1 and that error is returned.
merrors::Status OsFile::Sync() {
  if (fsync(fd_) != 0) return merrors::Fail(merrors::Error::Os("sync", name_, errno));
  return {};
}

merrors::Result<int64_t> OsFile::Seek(int64_t offset, int whence) {
  const off_t r = lseek(fd_, offset, whence);
  if (r < 0) return merrors::Fail(merrors::Error::Os("seek", name_, errno));
  return static_cast<int64_t>(r);
}

merrors::Result<FileInfo> OsFile::Stat() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return merrors::Fail(merrors::Error::Os("stat", name_, errno));
  return InfoFromStat(BaseName(name_), st);
}

merrors::Result<int64_t> OsFile::Size() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return merrors::Fail(merrors::Error::Os("stat", name_, errno));
  return static_cast<int64_t>(st.st_size);
}

merrors::Result<std::unique_ptr<OsFile>> OpenFile(const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  return std::make_unique<OsFile>(fd, path);
}

merrors::Result<std::unique_ptr<OsFile>> CreateTemp(const std::string& dir, std::string_view pattern) {
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): set before any thread starts
    // A TMPDIR that is set but empty counts as unset.
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (pattern.find('/') != std::string_view::npos) {
    return merrors::Failf("createtemp {}: pattern contains path separator", pattern);
  }
  std::string_view prefix = pattern;
  std::string_view suffix;
  // "item-*.tmp" splits into "item-" and ".tmp". Without a star the whole pattern is the prefix
  // and the suffix stays empty.
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  if (!base.empty() && base.back() != '/') base.push_back('/');
  for (int attempt = 0;; ++attempt) {
    std::string name = base + std::string(prefix) + RandomSuffix() + std::string(suffix);
    // O_EXCL refuses an existing name, so success means this call created the file.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<OsFile>(fd, name);
    // Only a name collision is worth another random suffix, up to 10001 tries in all; other
    // errors, such as a missing directory, fail at once.
    if (errno == EEXIST && attempt < 10000) continue;
    return merrors::Fail(merrors::Error::Os("open", name, errno));
  }
}

}  // namespace spedra::mio
