// KeptDirs: opens item files relative to a descriptor of their namespace's
// directory that the calling thread keeps open, so that a read walks two
// path components instead of the whole path from the cache directory.
//
// A kept descriptor follows its directory's inode, not its path: once the
// directory is removed (a namespace drop, an eviction that prunes it) the
// descriptor names an empty, unlinked directory, where no file can be
// opened. A miss through it therefore checks whether the directory is
// still linked and, when it is not, opens the path again, so that a
// directory recreated under the same path is read like any other.
//
// Each thread keeps a few descriptors (kPerThread), closed at the thread's
// end or when another namespace takes the slot.
//
// Thread safety: every function may be called from any thread; what is kept
// belongs to the calling thread alone.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace spedra::mcache {

class KeptDirs {
 public:
  static constexpr size_t kPerThread = 4;

  // A number that no other store of this process uses, for `owner`.
  static uint64_t NewOwner();

  // Opens `rel` for reading in the directory of namespace `ns` of store
  // `owner`, whose path `dirPath()` gives when the directory is not kept
  // yet. Access times are left alone where the file's owner allows it.
  // Returns the descriptor, or -errno.
  template <typename DirPath>
  static int OpenAt(uint64_t owner, std::string_view ns, const char* rel, DirPath dirPath) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int dir = Find(owner, ns);
      if (dir < 0) dir = Keep(owner, ns, dirPath());
      if (dir < 0) return dir;
      const int fd = OpenIn(dir, rel);
      if (fd != -ENOENT || !Unlinked(dir)) return fd;
      Forget(owner, ns);
    }
    return -ENOENT;
  }

  // Closes what the calling thread keeps for `owner` (tests; a store at
  // its end need not call it: its descriptors go with their slots).
  static void ForgetAll(uint64_t owner);

 private:
  static int Find(uint64_t owner, std::string_view ns);
  static int Keep(uint64_t owner, std::string_view ns, const std::string& path);
  static void Forget(uint64_t owner, std::string_view ns);
  static int OpenIn(int dir, const char* rel);
  static bool Unlinked(int dir);
};

}  // namespace spedra::mcache
