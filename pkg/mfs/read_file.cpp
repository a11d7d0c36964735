/*
 * Gathers a descriptor's bytes in 64 KiB chunks until read returns 0, so the file size is never
 * needed in advance; ReadFile opens a path and runs the same loop on it.
 */
#include "pkg/mfs/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace spedra::mfs {

merrors::Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return merrors::Fail(merrors::Error::Os("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

merrors::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  // Held in a variable so that the descriptor is closed after a failed read too.
  auto out = ReadAll(fd, path);
  ::close(fd);
  return out;
}

}  // namespace spedra::mfs
