/*
 * Writes log lines to a file, moves it aside under a timestamped name when the next line would not
 * fit, and leaves thinning out and compressing the old files to a background thread. Write opens
 * the file on first use and keeps count of its size itself. mu_ guards the descriptor and the
 * size; mill_mu_ may be taken while mu_ is held, but not the other way round. A request to the
 * thread is just a flag, so several rotations in a row may be served by one pass.
 */
#include "pkg/mlog/rotating_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "pkg/msync/thread.h"

namespace spedra::mlog {

namespace {

constexpr const char* kCompressSuffix = ".gz";

// For "/var/log/app.log" these are "/var/log", "app-" and ".log".
struct NameParts {
  std::string dir;     // "." when the name has no folder
  std::string prefix;  // base name without extension, plus "-"
  std::string ext;     // ".log", or "" when there is none
};

NameParts SplitName(const std::string& filename) {
  NameParts p;
  size_t slash = filename.rfind('/');
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  // For a file right under the root the slash is at 0, where substr would give an empty folder.
  p.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
  // Looked up in the base name only, so a dot in a folder's name is not taken for the start of an
  // extension.
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    p.ext = base.substr(dot);
    base.resize(dot);
  }
  p.prefix = base + "-";
  return p;
}

// Works upwards by recursion until it meets a folder that exists, then creates the missing ones
// from the top down. A path that exists but is no folder gives ENOTDIR.
merrors::Status MkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return merrors::Fail(merrors::Error::Os("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(dir.substr(0, slash)); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return merrors::Fail(merrors::Error::Os("mkdir", dir, errno));
  }
  return {};
}

std::string FormatBackupTime(std::chrono::system_clock::time_point t, bool local_time) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Division rounds towards zero, so times before 1970 need a step down: -1 ms gives secs 0 and
  // rem -1, which become -1 and 999.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local_time) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  // Each field has a fixed width, 23 characters in all, which ParseBackupTime relies on.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rem));
}

// Reads the time of a backup name's timestamp; false when it is not one.
bool ParseBackupTime(const std::string& ts, bool local_time, std::chrono::system_clock::time_point* out) {
  int y, mo, d, h, mi, s, ms;
  char tail;
  // The eighth conversion catches trailing text: an exact match converts seven values, and one
  // more character makes it eight. The length test keeps out short forms such as 2024-3-5.
  if (ts.size() != 23 ||
      std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail) != 7) {
    return false;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With -1, mktime works out itself whether summer time applies.
  tm.tm_isdst = -1;
  time_t tt = local_time ? mktime(&tm) : timegm(&tm);
  if (tt == static_cast<time_t>(-1)) return false;
  *out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
  return true;
}

struct Backup {
  std::string name;  // in the folder
  std::chrono::system_clock::time_point time;
};

// Gzips `src` into `dst` with the mode of `src`, then removes `src`. A
// failed attempt leaves `src` in place and no partial `dst`.
merrors::Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return merrors::Fail(merrors::Error::Os("open", src, errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(in);
    return merrors::Fail(merrors::Error::Os("stat", src, e));
  }
  // O_TRUNC drops whatever an interrupted earlier attempt may have left under this name.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return merrors::Fail(merrors::Error::Os("open", dst, e));
  }
  gzFile gz = gzdopen(out, "wb");
  // Shared exit for failures after both files are open. gzclose also closes `out`, so exactly one
  // branch may run: a second close could hit a descriptor that another thread has just been given.
  auto fail = [&](merrors::Error err) -> merrors::Status {
    ::close(in);
    if (gz) {
      gzclose(gz);
    } else {
      ::close(out);
    }
    ::unlink(dst.c_str());
    return merrors::Fail(std::move(err));
  };
  if (!gz) return fail(merrors::Error("gzip " + dst + ": cannot start"));
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is read while the argument is built, before fail closes anything.
      return fail(merrors::Error::Os("read", src, errno));
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      return fail(merrors::Error("gzip " + dst + ": write failed"));
    }
  }
  ::close(in);
  // The last compressed data is written out only here, so a full disk may show up this late. That
  // is why `src` is removed only after this has succeeded.
  int rc = gzclose(gz);
  gz = nullptr;
  if (rc != Z_OK) {
    ::unlink(dst.c_str());
    return merrors::Fail(merrors::Error("gzip " + dst + ": close failed"));
  }
  // If this fails both files stay; MillOnce counts such a pair as one backup.
  if (::unlink(src.c_str()) != 0) return merrors::Fail(merrors::Error::Os("remove", src, errno));
  return {};
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  // The thread is moved out under the lock but joined after its release, since MillLoop needs
  // mill_mu_ to see the stop flag. A pass that is already running is finished first, so
  // destruction can take as long as compressing the backups.
  std::thread mill;
  {
    msync::MutexLock lock(&mill_mu_);
    mill_stop_ = true;
    mill = std::move(mill_thread_);
  }
  mill_cv_.SignalAll();
  if (mill.joinable()) mill.join();
  msync::MutexLock lock(&mu_);
  (void)CloseLocked();  // nobody is left to tell
}

std::chrono::system_clock::time_point RotatingFile::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// With UTC, "/var/log/app.log" becomes "/var/log/app-2024-03-05T13-07-09.042.log".
std::string RotatingFile::BackupName(const std::string& filename, std::chrono::system_clock::time_point t,
                                     bool local_time) {
  NameParts p = SplitName(filename);
  std::string name = p.prefix + FormatBackupTime(t, local_time) + p.ext;
  // A bare name stays bare, while "./app.log" keeps its "./".
  return p.dir == "." && filename.find('/') == std::string::npos ? name : p.dir + "/" + name;
}

merrors::Status RotatingFile::Write(std::string_view data) {
  msync::MutexLock lock(&mu_);
  const int64_t len = static_cast<int64_t>(data.size());
  // Refused before any rotation, since no file within the limit could hold it.
  if (len > options_.max_size_bytes) {
    return merrors::Failf("write length {} exceeds maximum file size {}", len, options_.max_size_bytes);
  }
  if (fd_ < 0) {
    if (auto s = OpenExistingOrNewLocked(data.size()); !s) return s;
  }
  // With a limit of 100 and 90 bytes in the file, a write of 10 still fits and one of 11 starts a
  // new file.
  if (size_ + len > options_.max_size_bytes) {
    if (auto s = RotateLocked(); !s) return s;
  }
  int64_t written = 0;
  auto st = WriteRecord(fd_, data, options_.filename, written);
  // Added even when the write failed, so that the bytes counted before the failure weigh in the
  // next size check.
  size_ += written;
  return st;
}

merrors::Status RotatingFile::Sync() {
  msync::MutexLock lock(&mu_);
  // With no file open there is nothing to flush, which counts as success.
  if (fd_ >= 0 && ::fsync(fd_) != 0) {
    return merrors::Fail(merrors::Error::Os("sync", options_.filename, errno));
  }
  return {};
}

merrors::Status RotatingFile::Rotate() {
  msync::MutexLock lock(&mu_);
  return RotateLocked();
}

// Closing is not final: the next Write finds no descriptor and opens the file again.
merrors::Status RotatingFile::Close() {
  msync::MutexLock lock(&mu_);
  return CloseLocked();
}

merrors::Status RotatingFile::CloseLocked() {
  const int fd = std::exchange(fd_, -1);
  size_ = 0;
  // The descriptor is gone whatever close says; its error reports lines
  // that may not have reached the file.
  if (fd >= 0 && ::close(fd) != 0) return merrors::Fail(merrors::Error::Os("close", options_.filename, errno));
  return {};
}

merrors::Status RotatingFile::OpenExistingOrNewLocked(size_t write_len) {
  // Asked for at opening too, so that backups from an earlier run are dealt with before the first
  // rotation.
  RequestMill();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNewLocked();
    return merrors::Fail(merrors::Error::Os("stat", options_.filename, errno));
  }
  // Stricter than the check in Write: with a limit of 100, an old file of 90 bytes is rotated even
  // for a write of 10, which would fill it exactly.
  if (st.st_size + static_cast<int64_t>(write_len) >= options_.max_size_bytes) {
    return RotateLocked();
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // Whatever is wrong with the old file, logging goes on in a new one.
    return OpenNewLocked();
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Puts an empty file under the log's name. A file already there is renamed to a backup, never
// truncated, and passes its mode and owner on to the new one. The caller must have no descriptor
// open, as fd_ is simply overwritten.
merrors::Status RotatingFile::OpenNewLocked() {
  NameParts parts = SplitName(options_.filename);
  if (auto s = MkdirAll(parts.dir); !s) return merrors::Fail(s.error().Wrap("can't make directories for new logfile"));
  mode_t mode = 0600;
  struct stat st;
  bool existed = ::stat(options_.filename.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite a backup.
    auto t = Now();
    std::string backup;
    // Moves on by one millisecond until neither the plain nor the compressed name exists: if .042
    // is taken, .043 is tried.
    for (int i = 0; i < 1000; ++i) {
      backup = BackupName(options_.filename, t + std::chrono::milliseconds(i), options_.local_time);
      struct stat b;
      if (::stat(backup.c_str(), &b) != 0 && ::stat((backup + kCompressSuffix).c_str(), &b) != 0) {
        break;
      }
    }
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return merrors::Fail(merrors::Error::Os("rename", options_.filename, errno).Wrap("can't rename log file"));
    }
  }
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return merrors::Fail(merrors::Error::Os("open", options_.filename, errno).Wrap("can't open new logfile"));
  }
  if (existed) {
    // Keep the old file's owner; failing that (not root) is fine.
    int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    (void)ignored;
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

merrors::Status RotatingFile::RotateLocked() {
  if (auto closed = CloseLocked(); !closed) {
    // The new file must start anyway: logging goes on, and the loss is
    // noted where the log cannot be.
    std::string note = "log file rotation: " + closed.error().Message() + "\n";
    ssize_t ignored = ::write(2, note.data(), note.size());
    (void)ignored;
  }
  // On failure fd_ is still -1 from the close above, so the next Write tries to open the file
  // again.
  if (auto s = OpenNewLocked(); !s) return s;
  RequestMill();
  return {};
}

// The thread is started by the first request. If it cannot be started the flag stays set, and the
// next request tries again.
void RotatingFile::RequestMill() {
  msync::MutexLock lock(&mill_mu_);
  mill_requested_ = true;
  // The stop flag is needed as well, because the destructor moves the thread out and joinable()
  // alone would then allow a second one.
  if (!mill_thread_.joinable() && !mill_stop_) {
    auto started = msync::StartThread([this] { MillLoop(); });
    if (started) {
      mill_thread_ = std::move(*started);
    } else {
      // Nothing is lost: the backups are cleaned up after a later rotation.
      std::string note = "log backup clean-up postponed: " + started.error().Message() + "\n";
      ssize_t ignored = ::write(2, note.data(), note.size());
      (void)ignored;
    }
  }
  mill_cv_.SignalAll();
}

// Returns once no request is pending and no pass is running. Without a thread it returns at once,
// since nobody would ever clear the request.
void RotatingFile::WaitForMill() {
  msync::MutexLock lock(&mill_mu_);
  while (!mill_stop_ && mill_thread_.joinable() && (mill_requested_ || mill_running_)) mill_cv_.Wait(&mill_mu_);
}

void RotatingFile::MillLoop() {
  msync::UniqueLock lock(&mill_mu_);
  while (true) {
    while (!mill_stop_ && !mill_requested_) mill_cv_.Wait(&mill_mu_);
    if (mill_stop_) break;
    // Cleared before the pass, so that a request arriving during it leads to another pass instead
    // of being lost.
    mill_requested_ = false;
    mill_running_ = true;
    // The file work runs unlocked; otherwise a writer in RequestMill would wait for a whole
    // compression.
    lock.Unlock();
    MillOnce();
    lock.Lock();
    mill_running_ = false;
    // Wakes WaitForMill, which waits on the same condition variable as this loop.
    mill_cv_.SignalAll();
  }
  mill_running_ = false;
  mill_cv_.SignalAll();
}

void RotatingFile::MillOnce() {
  // A zero turns the limit off, so without compression there is nothing to do.
  if (options_.max_backups == 0 && options_.max_age.count() == 0 && !options_.compress) return;
  NameParts parts = SplitName(options_.filename);
  std::vector<Backup> files;
  DIR* dir = ::opendir(parts.dir.c_str());
  if (!dir) return;
  while (struct dirent* e = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a stream of this call alone
    std::string name = e->d_name;
    // The length test also rejects a name that is nothing but the prefix, leaving no room for a
    // timestamp.
    if (name.size() <= parts.prefix.size() || name.compare(0, parts.prefix.size(), parts.prefix) != 0) {
      continue;
    }
    std::string rest = name.substr(parts.prefix.size());
    std::string ts;
    if (rest.size() > parts.ext.size() &&
        rest.compare(rest.size() - parts.ext.size(), parts.ext.size(), parts.ext) == 0) {
      ts = rest.substr(0, rest.size() - parts.ext.size());
    } else {
      std::string gz_ext = parts.ext + kCompressSuffix;
      if (rest.size() > gz_ext.size() && rest.compare(rest.size() - gz_ext.size(), gz_ext.size(), gz_ext) == 0) {
        ts = rest.substr(0, rest.size() - gz_ext.size());
      } else {
        continue;
      }
    }
    Backup b;
    b.name = name;
    // Files that merely share the prefix, such as "app-old.log", fail here and are neither removed
    // nor compressed.
    if (ParseBackupTime(ts, options_.local_time, &b.time)) files.push_back(std::move(b));
  }
  ::closedir(dir);
  // Newest first.
  std::sort(files.begin(), files.end(),
            [](const Backup& a, const Backup& b) { return a.time != b.time ? a.time > b.time : a.name > b.name; });

  auto path = [&](const std::string& name) { return parts.dir + "/" + name; };
  std::vector<Backup> remove;
  if (options_.max_backups > 0 && static_cast<size_t>(options_.max_backups) < files.size()) {
    // A backup and its compressed form count once.
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (Backup& f : files) {
      std::string base = f.name;
      if (base.size() > 3 && base.compare(base.size() - 3, 3, kCompressSuffix) == 0) base.resize(base.size() - 3);
      preserved.insert(base);
      // The newest come first, so once the set outgrows the limit the older files all go. With a
      // limit of 2 and A.log.gz, A.log, B.log, C.log in this order, the first three stay and C.log
      // is removed.
      if (preserved.size() > static_cast<size_t>(options_.max_backups)) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  if (options_.max_age.count() > 0) {
    // Age is judged by the time in the name, not by the file's own modification time, and only for
    // files the count limit has kept.
    auto cutoff = Now() - options_.max_age;
    std::vector<Backup> remaining;
    for (Backup& f : files) {
      if (f.time < cutoff) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  // Results are ignored: a file that could not be removed is found again by the next pass.
  for (const Backup& f : remove) ::unlink(path(f.name).c_str());
  if (options_.compress) {
    for (const Backup& f : files) {
      const std::string& n = f.name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, kCompressSuffix) == 0) continue;
      merrors::Status s = CompressFile(path(n), path(n) + kCompressSuffix);
      // One failure does not stop the loop; a backup left uncompressed is picked up again by a
      // later pass.
      if (!s) {
        std::string note = "log backup compression failed: " + s.error().Message() + "\n";
        ssize_t ignored = ::write(2, note.data(), note.size());
        (void)ignored;
      }
    }
  }
}

}  // namespace spedra::mlog
