/*
 * Opens files and directories below a root folder and hands them out as File objects. Open
 * normalises the name, opens the path, and only then checks the type and the real location, using
 * the descriptor it already holds. A DirFile takes over that descriptor and closes it when
 * destroyed; its Stat answers from the information taken at open, while Read and ReadDir go to the
 * kernel.
 */
#include "pkg/mfsweb/dir_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/cleanup/cleanup.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mfsweb {
namespace {

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  // The cast cuts the nanoseconds down to the system clock's own tick, which may be coarser.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

FileInfo InfoOf(std::string name, const struct stat& st) {
  // Directories report size 0, because the st_size of a directory depends on the file system and
  // is no content length.
  return FileInfo{std::move(name), S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode),
                  ModTime(st)};
}

merrors::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return merrors::Fail(merrors::Error::Os("realpath", path, errno));
  return std::string(buf);
}

// The path the kernel holds for an open descriptor; the lexical real path
// of `fallback` where /proc is not mounted.
merrors::Result<std::string> OpenedPath(int fd, const std::string& fallback) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts long results silently, so a completely filled buffer
  // counts as possibly truncated. That case, like a link that is not an absolute path, goes to the
  // fallback.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
  return RealPath(fallback);
}

// Both paths must already be resolved, since this compares text only. The slash check keeps
// siblings out: for root "/srv/web", "/srv/web/a" is inside and "/srv/web2" is not.
bool Inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // "/" already ends in the separator, so the test below would look for a second slash and reject
  // "/etc".
  if (root == "/") return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

class DirFile : public File {
 public:
  DirFile(int fd, FileInfo info, std::string path) : fd_(fd), info_(std::move(info)), path_(std::move(path)) {}
  ~DirFile() override { ::close(fd_); }
  DirFile(const DirFile&) = delete;
  DirFile& operator=(const DirFile&) = delete;

  const FileInfo& Stat() const override { return info_; }

  // One call may fill only part of buf; for a non-empty buf, 0 means the end of the file.
  merrors::Result<size_t> Read(std::span<char> buf) override {
    if (info_.is_dir) return merrors::Fail(merrors::Error::Os("read", path_, EISDIR));
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return merrors::Fail(merrors::Error::Os("read", path_, errno));
    }
  }

  merrors::Result<std::vector<FileInfo>> ReadDir() override {
    if (!info_.is_dir) return merrors::Fail(merrors::Error::Os("readdir", path_, ENOTDIR));
    // closedir also closes the descriptor under the stream, so the stream gets a duplicate and fd_
    // stays usable. Both share one directory offset, which is why the stream is rewound before
    // listing; otherwise a second ReadDir would start at the end.
    int dup_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return merrors::Fail(merrors::Error::Os("readdir", path_, errno));
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(dup_fd);
      return merrors::Fail(merrors::Error::Os("readdir", path_, err));
    }
    cleanup::Cleanup close_dir([dir] { ::closedir(dir); });
    ::rewinddir(dir);
    std::vector<FileInfo> entries;
    for (;;) {
      // readdir returns null both at the end and on error, and only errno tells them apart, so it
      // is cleared before each call.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return merrors::Fail(merrors::Error::Os("readdir", path_, errno));
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Links are listed as what they are, never followed for a listing.
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      entries.push_back(InfoOf(std::move(name), st));
    }
    // readdir gives no particular order; sorting by name bytes makes listings repeatable.
    std::sort(entries.begin(), entries.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
    return entries;
  }

 private:
  const int fd_;
  const FileInfo info_;
  const std::string path_;
};

}  // namespace

merrors::Result<std::unique_ptr<File>> DirFS::Open(std::string_view name) const {
  auto rooted = RootedName(name);
  if (!rooted) return merrors::Fail(rooted.error());
  // An empty root serves nothing. Without this check, "/a" would be appended to "" and opened from
  // the file system's root.
  if (root_.empty()) return merrors::Fail(merrors::Error::Os("open", *rooted, ENOENT));
  const std::string path = *rooted == "/" ? root_ : mfilepath::Clean(root_ + *rooted);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  // Closes the descriptor on each error return below, until the DirFile takes it over.
  cleanup::Cleanup close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return merrors::Fail(merrors::Error::Os("stat", path, errno));
  // Devices, sockets and FIFOs are refused; the type comes from fstat and so describes the very
  // object that was opened.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return merrors::Fail(merrors::Error::Tagged("open " + path + ": not a regular file", merrors::ErrPermission));
  }
  // The root is resolved as well, because it may itself contain symbolic links and would then not
  // be a prefix of the opened file's real path.
  auto real_root = RealPath(root_);
  if (!real_root) return merrors::Fail(real_root.error());
  auto opened = OpenedPath(fd, path);
  if (!opened) return merrors::Fail(opened.error());
  // A link below the root that leads elsewhere is caught here: "/srv/web/x" pointing to
  // "/etc/hosts" opens, but its real path lies outside "/srv/web".
  if (!Inside(*opened, *real_root)) {
    return merrors::Fail(
        merrors::Error::Tagged("open " + path + ": outside the served folder", merrors::ErrPermission));
  }
  // Regular reads ignore O_NONBLOCK, so the descriptor is kept as it is.
  std::move(close_fd).Cancel();
  // The served root is named "/", so the folder's real name does not show in its FileInfo.
  return std::unique_ptr<File>(new DirFile(fd, InfoOf(*rooted == "/" ? "/" : mfilepath::Base(*rooted), st), path));
}

}  // namespace spedra::mfsweb
