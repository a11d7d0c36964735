/*
 * Keeps a small table of directory descriptors per thread, keyed by store and namespace, and makes
 * the system calls behind OpenAt. Find looks for a descriptor and Keep opens one when there is
 * none; OpenIn then opens the item. After ENOENT, Unlinked decides whether Forget clears the entry
 * for a second attempt. The table is thread_local, so it needs no lock.
 */
#include "pkg/mcache/kept_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace spedra::mcache {

namespace {

struct Slot {
  uint64_t owner = 0;  // 0: free
  std::string ns;
  int fd = -1;
};

struct Slots {
  std::array<Slot, KeptDirs::kPerThread> slots;
  size_t next = 0;  // the slot a new directory takes
  Slots() = default;
  // A copy would close the same descriptors a second time.
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots() {
    for (auto& s : slots) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
};

Slots& Mine() {
  thread_local Slots slots;
  return slots;
}

void Clear(Slot& s) {
  if (s.fd >= 0) ::close(s.fd);
  s = Slot{};
}

}  // namespace

uint64_t KeptDirs::NewOwner() {
  // Starts at 1, since 0 marks a free slot.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

int KeptDirs::Find(uint64_t owner, std::string_view ns) {
  for (const auto& s : Mine().slots) {
    if (s.owner == owner && s.ns == ns) return s.fd;
  }
  return -1;
}

int KeptDirs::Keep(uint64_t owner, std::string_view ns, const std::string& path) {
  // O_PATH: the descriptor only anchors lookups; nothing is read through it.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  Slots& m = Mine();
  Slot& s = m.slots[m.next];
  // Slots are taken in turn, whatever their use: with four, the fifth directory kept closes the
  // first.
  m.next = (m.next + 1) % kPerThread;
  Clear(s);
  s.owner = owner;
  s.ns.assign(ns);
  s.fd = fd;
  return fd;
}

void KeptDirs::Forget(uint64_t owner, std::string_view ns) {
  for (auto& s : Mine().slots) {
    if (s.owner == owner && s.ns == ns) Clear(s);
  }
}

void KeptDirs::ForgetAll(uint64_t owner) {
  for (auto& s : Mine().slots) {
    if (s.owner == owner) Clear(s);
  }
}

int KeptDirs::OpenIn(int dir, const char* rel) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOATIME;
  for (;;) {
    const int fd = ::openat(dir, rel, flags);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // O_NOATIME needs the file's owner (or the right to act as one).
    if (errno == EPERM && (flags & O_NOATIME) != 0) {
      flags &= ~O_NOATIME;
      continue;
    }
    return -errno;
  }
}

bool KeptDirs::Unlinked(int dir) {
  struct stat st {};
  // A failed fstat counts as unlinked, so OpenAt opens the path again.
  return ::fstat(dir, &st) != 0 || st.st_nlink == 0;
}

}  // namespace spedra::mcache
