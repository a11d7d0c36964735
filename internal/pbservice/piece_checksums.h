// PieceChecksums: the CRC-32 of every piece of stored item files, kept so
// that a warm get of a large item goes from the file to the socket without
// reading the file first only to checksum it.
//
// An entry is found by the identity of the file it was computed from
// (StoredFileIdentity). The store never changes an item file once it is
// stored: a new version is a new file renamed over the path, so a file of
// the same device and inode with the same size, times and blob hash holds
// the bytes the entry was computed from; a replaced item is a new inode
// (or, if its number comes back, a new change time), and its first get
// computes its checksums afresh.
//
// Thread safety: any number of threads; one lock around the table (one
// look-up per get of a large item).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/msync/mutex.h"

namespace spedra::pbservice {

struct StoredFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  uint64_t blobHash = 0;
  bool operator==(const StoredFileIdentity&) const = default;
};

// The identity of the open file `fd` holding an item of blob hash
// `blobHash`; none when it cannot be read.
std::optional<StoredFileIdentity> IdentityOf(int fd, uint64_t blobHash);

class PieceChecksums {
 public:
  using Checksums = std::shared_ptr<const std::vector<uint32_t>>;

  // Keeps at most `budget` checksums in all (4 bytes each), dropping the
  // entries used longest ago first.
  explicit PieceChecksums(size_t budget) : budget_(budget) {}

  // The checksums of the file, piece by piece, or null when not kept.
  Checksums Find(const StoredFileIdentity& file) SPEDRA_EXCLUDES(mu_);
  // Keeps the checksums of every piece of the file (each piece the
  // largest a frame carries, but the last).
  void Keep(const StoredFileIdentity& file, std::vector<uint32_t> checksums) SPEDRA_EXCLUDES(mu_);

 private:
  struct IdentityHash {
    size_t operator()(const StoredFileIdentity& f) const;
  };
  struct Entry {
    StoredFileIdentity file;
    Checksums checksums;
  };

  const size_t budget_;
  msync::Mutex mu_;
  // Most recently used first.
  std::list<Entry> order_ SPEDRA_GUARDED_BY(mu_);
  std::unordered_map<StoredFileIdentity, std::list<Entry>::iterator, IdentityHash> index_ SPEDRA_GUARDED_BY(mu_);
  size_t kept_ SPEDRA_GUARDED_BY(mu_) = 0;
};

}  // namespace spedra::pbservice
