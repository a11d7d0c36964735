/*
 * Builds a small ext4 file system that a test can run out of space on. Make creates a directory
 * under /tmp, formats an image file in it and loop-mounts that, which takes root. Fill then uses
 * up the free space with one filler file, and Unfill deletes that file to give the space back. The
 * destructor unmounts if the mount succeeded and removes the directory.
 */
#include "tests/smallfs/small_fs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace spedra::smallfs {

namespace {

constexpr const char* kFiller = "/.filler";

// Runs a program with its output dropped; its exit status, or -1.
int Run(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which must stay alive until the spawn; the list
  // has to end with a null pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns its error code directly and looks the program up in PATH.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program killed by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

merrors::Result<std::unique_ptr<SmallFileSystem>> SmallFileSystem::Make(int64_t bytes) {
  if (::geteuid() != 0) return merrors::Failf("a small file system needs root to mount it");
  char tmpl[] = "/tmp/smallfs.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return merrors::Fail(merrors::Error::Os("mkdtemp", tmpl, errno));
  const std::string base = tmpl;
  // Created this early so that its destructor cleans up the directory on every failure below.
  std::unique_ptr<SmallFileSystem> fs(new SmallFileSystem(base, base + "/image", base + "/mnt"));
  std::error_code ec;
  std::filesystem::create_directory(fs->mount_, ec);
  if (ec) return merrors::Failf("cannot make the mount point: {}", ec.message());
  {
    const int fd = ::open(fs->image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return merrors::Fail(merrors::Error::Os("open", fs->image_, errno));
    const int rc = ::ftruncate(fd, bytes);
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return merrors::Fail(merrors::Error::Os("truncate", fs->image_, err));
  }
  // -m 0 reserves no blocks for root, so the free space that FreeBytes reports is not short of
  // what root can fill.
  if (Run({"mkfs.ext4", "-q", "-F", "-m", "0", fs->image_}) != 0) {
    return merrors::Failf("mkfs.ext4 failed or is missing");
  }
  if (Run({"mount", "-o", "loop", fs->image_, fs->mount_}) != 0) {
    return merrors::Failf("cannot loop-mount a file system here (no loop devices, or mount refused)");
  }
  fs->mounted_ = true;
  return fs;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) {
    // A lazy unmount, so that a file a test left open cannot keep it.
    if (Run({"umount", mount_}) != 0) (void)Run({"umount", "-l", mount_});
  }
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

merrors::Result<int64_t> SmallFileSystem::Fill() {
  const std::string path = mount_ + kFiller;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  // Counted from offset 0 and without truncating, so a second Fill returns the whole length of the
  // filler, not what it added.
  int64_t size = 0;
  ::lseek(fd, 0, SEEK_END);
  // Large reservations first, then ever smaller ones, then single blocks
  // written, until not one more byte fits.
  for (int64_t step = int64_t{1} << 30; step >= 4096; step /= 2) {
    while (::fallocate(fd, 0, size, step) == 0) size += step;
  }
  std::string block(4096, 'f');
  ::lseek(fd, size, SEEK_SET);
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    size += n;
  }
  // What the data needs is taken; later writes of metadata find no room.
  (void)::fsync(fd);
  ::close(fd);
  return size;
}

merrors::Status SmallFileSystem::Unfill() {
  const std::string path = mount_ + kFiller;
  // No filler is fine, so Unfill may be called without Fill.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return merrors::Fail(merrors::Error::Os("remove", path, errno));
  return {};
}

merrors::Result<int64_t> SmallFileSystem::FreeBytes() const {
  struct statvfs vfs {};
  if (::statvfs(mount_.c_str(), &vfs) != 0) return merrors::Fail(merrors::Error::Os("statvfs", mount_, errno));
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace spedra::smallfs
