// Crash-safe replacement of a whole file.
//
// Every file the agent rewrites in place (the configuration file, account
// files, the persisted metrics, certificates and keys) goes through here, so
// that a reader, or the agent after a crash or power loss, always finds
// either the complete old file or the complete new one, never a partial or
// missing file:
//
//   1. a temporary file is created exclusively in the target's directory
//      (same file system, so the final rename is atomic), named
//      "." + base name + "." + nine random decimal digits by default;
//   2. the bytes are written to it and it is fsynced and closed;
//   3. with KeepPrevious::kYes and an existing target, the old file is kept
//      as "<target>.previous" by a hard link (a copy where links are not
//      supported) that atomically replaces an older ".previous"; the target
//      itself stays in place all the while, and a failure of this step is
//      ignored, because the new file still gets written;
//   4. the temporary file is renamed over the target;
//   5. the directory is fsynced so that the rename survives a crash.
// Any failure before the rename removes the temporary file, so failed saves
// never pile up temporary files. The target's directory must exist.
//
// `mode` is given to open(2) for the new file, so the process umask applies
// (0600 gives an owner-only file whatever the umask). The new file always
// has that mode, also when it replaces a file that had another one.
//
// Thread safety: the functions are safe to call from any thread; an
// AtomicFile belongs to one thread at a time. Two concurrent saves of one
// path each write their own temporary file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mfs {

enum class KeepPrevious : bool { kNo = false, kYes = true };

// The suffix of the kept previous file.
inline constexpr std::string_view kPreviousSuffix = ".previous";

// Which step of a save failed; callers that must word errors their own way
// (the configuration file's messages) switch on it.
enum class Step {
  kCreateTemp,  // creating the temporary file
  kWrite,       // writing or fsyncing the temporary file
  kClose,       // closing the temporary file
  kRename,      // renaming the temporary file over the target
  kSyncDir,     // fsyncing the directory after the rename (file replaced)
};

// The error of a failed save: the operating-system error (as
// merrors::Error::Os gives it, e.g. "open /d/.x.123: permission denied")
// and the step that failed.
struct SaveError {
  Step step;
  merrors::Error error;
};

template <typename T>
using SaveResult = tl::expected<T, SaveError>;

// A temporary file that becomes `target` on Commit. Destroying an
// uncommitted AtomicFile removes the temporary file.
class AtomicFile {
 public:
  // Creates the temporary file next to `target`. `temp_prefix` is the start
  // of its base name; empty means "." + base name of target + ".".
  static SaveResult<AtomicFile> Create(std::string_view target, mode_t mode, std::string_view temp_prefix = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends bytes (the whole span, retrying short writes).
  SaveResult<void> Write(std::string_view bytes);
  // fsync, close, keep the previous file if asked, rename, fsync the
  // directory. After a failure before the rename the temporary file is gone
  // and the target unchanged. Commit may be called once.
  SaveResult<void> Commit(KeepPrevious keep = KeepPrevious::kNo);
  // Removes the temporary file now; the target is unchanged.
  void Abort();

  const std::string& Target() const { return target_; }
  const std::string& TempPath() const { return temp_path_; }

 private:
  AtomicFile(std::string target, std::string temp_path, int fd)
      : target_(std::move(target)), temp_path_(std::move(temp_path)), fd_(fd) {}

  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
  bool done_ = false;
};

// Replaces the file at `path` with `bytes` as described above.
SaveResult<void> WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t mode,
                                 KeepPrevious keep = KeepPrevious::kNo);

// The same with a plain merrors::Error ("<step>: <os error>").
merrors::Status WriteFile(std::string_view path, std::string_view bytes, mode_t mode,
                          KeepPrevious keep = KeepPrevious::kNo);

// Keeps `path` as `path` + ".previous" (hard link, else copy) without ever
// removing `path`. Exposed for callers that replace a file by other means.
merrors::Status KeepPreviousCopy(std::string_view path);

// fsyncs a directory; file systems that cannot sync directories are not an
// error.
merrors::Status SyncDir(std::string_view dir);

// Creates dir and any missing parents with `mode` (before the umask), as
// Go's os.MkdirAll: an existing directory is success, an existing
// non-directory fails with "mkdir <path>: not a directory".
merrors::Status MkdirAll(std::string_view dir, mode_t mode);

// The directory part of a path: "." when it has no slash, "/" for "/x".
std::string DirOf(std::string_view path);

// Text of a step, as used by WriteFile's errors.
std::string_view StepName(Step step);

}  // namespace spedra::mfs
