#include "pkg/mcache/kept_blob_hash.h"

#include <sys/xattr.h>

namespace spedra::mcache {

void KeepBlobHashWithFile(int fd, uint64_t blobHash) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(blobHash >> (56 - 8 * i));
  // Only a short cut for later reads: without it they read the record.
  (void)::fsetxattr(fd, kBlobHashAttribute, bytes, sizeof bytes, 0);
}

std::optional<uint64_t> BlobHashKeptWithFile(int fd) {
  unsigned char bytes[8];
  if (::fgetxattr(fd, kBlobHashAttribute, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    return std::nullopt;
  }
  uint64_t h = 0;
  for (unsigned char b : bytes) h = h << 8 | b;
  return h;
}

}  // namespace spedra::mcache
