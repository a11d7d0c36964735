#include "internal/config/file_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/config/fields.h"
#include "pkg/mfs/read_file.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/msync/mutex.h"

namespace spedra::config {

namespace {

// Every writer of this process, one at a time.
msync::Mutex& FileLock() {
  static auto* mu = new msync::Mutex();
  return *mu;
}

// Holds an advisory lock on the persist directory for its scope, so that a
// writer in another process (`config set`) does not save between our load
// and our rename. Where the directory cannot be opened or locked (a file
// system without flock) the writers go on without it: the load-apply-save
// still keeps the other writers' fields, only the window stays open.
class DirectoryLock {
 public:
  explicit DirectoryLock(std::string_view dir) {
    const std::string path = dir.empty() ? "." : std::string(dir);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

merrors::Result<ConfigPtr> UpdateFile(std::string_view persist_dir, std::string_view file_name,
                                      const FileChange& change, const FilePublish& publish) {
  msync::MutexLock lock(&FileLock());
  const DirectoryLock dir_lock(persist_dir);
  auto loaded = GetConfigAs(persist_dir, file_name, false);
  if (!loaded) return merrors::Fail(loaded.error());
  ConfigPtr cfg = *loaded;
  if (auto st = change(*cfg); !st) return merrors::Fail(st.error());

  merrors::Status saved;
  const std::string bytes = cfg->FileBytes();
  auto current = mfs::ReadFile(cfg->Path());
  if (!current || *current != bytes) saved = cfg->SaveAs(cfg->Path());
  if (publish) publish(cfg, saved);
  if (!saved) return merrors::Fail(saved.error());
  return cfg;
}

merrors::Result<ConfigPtr> UpdateFile(const Config& like, const FileChange& change, const FilePublish& publish) {
  return UpdateFile(like.PersistPath(), mfilepath::Base(like.Path()), change, publish);
}

void ApplyChangedFields(const Config& before, const Config& after, Config& target) {
  for (const auto& d : Fields()) {
    // Compared as the file writes them: a clock time read on another day
    // is the same setting.
    if (PlainText(d.Get(before)) != PlainText(d.Get(after))) d.Copy(after, target);
  }
}

}  // namespace spedra::config
