/*
 * Carries out the File interface with POSIX calls on one descriptor, which OsOpenFile opens and
 * OsFile owns until Close or destruction. ReadAt, WriteAt and WriteAtv name their own offset and
 * leave the descriptor's offset alone, while Seek sets the one from which Read goes on. These
 * transfer calls start again after EINTR; other failures come back as an error built from the
 * operation, the file name and errno.
 */
#include "cairn/internal/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace spedra::cairn {

namespace {

using merrors::Error;

class OsFile : public File {
 public:
  OsFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~OsFile() override {
    // Close leaves -1 in fd_, so a file closed by hand is not closed again here.
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }

  merrors::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off + static_cast<int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return merrors::Fail(Error::Os("read", name_, errno));
      }
      // pread gives 0 at the end of the file: the caller gets the shorter count, not an error.
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  merrors::Status WriteAt(const void* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off + static_cast<int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return merrors::Fail(Error::Os("write", name_, errno));
      }
      done += static_cast<size_t>(r);
    }
    return {};
  }

  merrors::Status WriteAtv(const struct iovec* iov, int n, int64_t off) override {
    // Partial writes resume inside the buffer where they stopped.
    std::vector<struct iovec> rest(iov, iov + n);
    size_t first = 0;
    while (first < rest.size()) {
      // pwritev refuses more than IOV_MAX buffers at once, so a longer list goes out in batches.
      ssize_t r =
          ::pwritev(fd_, rest.data() + first, static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX)), off);
      if (r < 0) {
        if (errno == EINTR) continue;
        return merrors::Fail(Error::Os("write", name_, errno));
      }
      off += r;
      size_t done = static_cast<size_t>(r);
      // Passes over the buffers written in full. With lengths 3, 0, 5 and r = 4, the first leaves
      // done = 1, the empty one is passed, and the third resumes 1 byte in with 4 left. The >=
      // also passes empty buffers when r is 0, so a list that ends in them still finishes.
      while (first < rest.size() && done >= rest[first].iov_len) {
        done -= rest[first].iov_len;
        ++first;
      }
      if (done > 0) {
        rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
        rest[first].iov_len -= done;
      }
    }
    return {};
  }

  merrors::Result<size_t> Read(void* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return merrors::Fail(Error::Os("read", name_, errno));
      }
      return static_cast<size_t>(r);
    }
  }

  merrors::Status Seek(int64_t off) override {
    if (::lseek(fd_, off, SEEK_SET) < 0) return merrors::Fail(Error::Os("seek", name_, errno));
    return {};
  }

  merrors::Status DataSync() override {
    if (::fdatasync(fd_) != 0) return merrors::Fail(Error::Os("sync", name_, errno));
    return {};
  }

  merrors::Status FullSync() override {
    if (::fsync(fd_) != 0) return merrors::Fail(Error::Os("sync", name_, errno));
    return {};
  }

  merrors::Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return merrors::Fail(Error::Os("truncate", name_, errno));
    return {};
  }

  merrors::Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return merrors::Fail(Error::Os("stat", name_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  merrors::Status Close() override {
    if (fd_ < 0) return merrors::Fail(Error::Os("close", name_, EBADF));
    int fd = fd_;
    // Cleared before the close, even if that fails: the system may soon give the same number to
    // another file, which a second close would hit.
    fd_ = -1;
    if (::close(fd) != 0) return merrors::Fail(Error::Os("close", name_, errno));
    return {};
  }

 private:
  std::string name_;
  int fd_;
};

}  // namespace

merrors::Result<std::unique_ptr<File>> OsOpenFile(const std::string& path, int flags, uint32_t mode) {
  // O_CLOEXEC keeps the descriptor from passing to a program started with exec.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return merrors::Fail(Error::Os("open", path, errno));
  return std::unique_ptr<File>(new OsFile(path, fd));
}

}  // namespace spedra::cairn
