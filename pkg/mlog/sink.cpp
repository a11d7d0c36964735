/*
 * Carries encoded lines to a file descriptor, to memory or to a string. FdSink takes its mutex and
 * hands the record to WriteRecord, which locks nothing itself, so a direct caller must keep other
 * writers off the descriptor. TeeSink holds no lock either and relies on the two sinks it forwards
 * to.
 */
#include "pkg/mlog/sink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spedra::mlog {

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

merrors::Result<std::shared_ptr<FdSink>> FdSink::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  return std::make_shared<FdSink>(fd, true);
}

// A 100-byte record at offset 1000 that fails after 40 bytes is cut back to 1000, and `written` is
// 0. On a pipe the 40 bytes stay, a newline follows and `written` is 41. Either way the caller
// gets the error of the failed write.
merrors::Status WriteRecord(int fd, std::string_view data, const std::string& name, int64_t& written) {
  written = 0;
  // Where the record begins: the end of a regular file opened for
  // appending, else the descriptor's position.
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int flags = regular ? ::fcntl(fd, F_GETFL) : 0;
  // Must be taken before the first write, while st_size still marks the record's start. With
  // O_APPEND the descriptor's own position may lie elsewhere.
  const off_t start = !regular ? 0 : (flags >= 0 && (flags & O_APPEND) != 0) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because the repair calls below may overwrite errno.
      const int err = errno;
      if (written > 0) {
        // ftruncate does not move the position; without O_APPEND the next write would then leave a
        // gap of zero bytes, hence the lseek.
        if (regular && start >= 0 && ::ftruncate(fd, start) == 0 && ::lseek(fd, start, SEEK_SET) == start) {
          written = 0;
        } else {
          // A newline may still fit where the rest did not; when it does
          // not either, the next record's own write fails as well.
          static constexpr char kNewline = '\n';
          if (::write(fd, &kNewline, 1) == 1) ++written;
        }
      }
      return merrors::Fail(merrors::Error::Os("write", name, err));
    }
    written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

merrors::Status FdSink::Write(std::string_view data) {
  msync::MutexLock lock(&mu_);
  int64_t written = 0;
  return WriteRecord(fd_, data, "", written);
}

merrors::Status FdSink::Sync() {
  msync::MutexLock lock(&mu_);
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
    return merrors::Fail(merrors::Error::Os("sync", "", errno));
  }
  return {};
}

std::shared_ptr<Sink> StdoutSink() {
  // Never deleted, so code that logs while the process exits still finds the sink.
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(1));
  return *sink;
}

std::shared_ptr<Sink> StderrSink() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSink>(2));
  return *sink;
}

merrors::Status MemorySink::Write(std::string_view data) {
  msync::MutexLock lock(&mu_);
  if (fail_) return merrors::Fail(*fail_);
  writes_.emplace_back(data);
  return {};
}

merrors::Status MemorySink::Sync() {
  msync::MutexLock lock(&mu_);
  ++syncs_;
  return {};
}

std::string MemorySink::Text() const {
  msync::MutexLock lock(&mu_);
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

std::vector<std::string> MemorySink::Lines() const {
  // Text copies under the lock, so the split needs none. "a\n\nb" gives "a", "" and "b".
  std::string all = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> MemorySink::Writes() const {
  msync::MutexLock lock(&mu_);
  return writes_;
}

int MemorySink::SyncCount() const {
  msync::MutexLock lock(&mu_);
  return syncs_;
}

void MemorySink::Clear() {
  msync::MutexLock lock(&mu_);
  writes_.clear();
}

void MemorySink::FailWrites(std::optional<merrors::Error> err) {
  msync::MutexLock lock(&mu_);
  fail_ = std::move(err);
}

merrors::Status TeeSink::Write(std::string_view data) {
  merrors::Status a = first_->Write(data);
  merrors::Status b = second_->Write(data);
  // Both writes have run by now; the second's status counts only when the first succeeded.
  return a ? b : a;
}

merrors::Status TeeSink::Sync() {
  merrors::Status a = first_->Sync();
  merrors::Status b = second_->Sync();
  return a ? b : a;
}

merrors::Status StringSink::Write(std::string_view data) {
  msync::MutexLock lock(&mu_);
  out_->append(data);
  return {};
}

}  // namespace spedra::mlog
