/*
 * Builds a file's identity from fstat and keeps piece checksums under it in a least-recently-used
 * cache. A list holds the entries in order of use and a hash index points into it, both changed
 * together under one lock.
 */
#include "internal/pbservice/piece_checksums.h"

#include <sys/stat.h>

#include <functional>

namespace spedra::pbservice {

std::optional<StoredFileIdentity> IdentityOf(int fd, uint64_t blobHash) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  StoredFileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<int64_t>(st.st_size);
  id.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.blobHash = blobHash;
  return id;
}

size_t PieceChecksums::IdentityHash::operator()(const StoredFileIdentity& f) const {
  size_t h = std::hash<uint64_t>{}(static_cast<uint64_t>(f.inode));
  for (uint64_t v : {static_cast<uint64_t>(f.device), static_cast<uint64_t>(f.size),
                     static_cast<uint64_t>(f.modifiedNs), static_cast<uint64_t>(f.changedNs), f.blobHash}) {
    h ^= std::hash<uint64_t>{}(v) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

PieceChecksums::Checksums PieceChecksums::Find(const StoredFileIdentity& file) {
  msync::MutexLock lock(&mu_);
  auto it = index_.find(file);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
  order_.splice(order_.begin(), order_, it->second);
  // The caller shares ownership, so the checksums outlive a later eviction.
  return it->second->checksums;
}

void PieceChecksums::Keep(const StoredFileIdentity& file, std::vector<uint32_t> checksums) {
  // Without this, an oversized entry would push out every other one and then itself.
  if (checksums.size() > budget_) return;
  auto kept = std::make_shared<const std::vector<uint32_t>>(std::move(checksums));
  msync::MutexLock lock(&mu_);
  if (auto it = index_.find(file); it != index_.end()) {
    // Another get of the same file got here first: the same checksums.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  kept_ += kept->size();
  order_.push_front(Entry{file, std::move(kept)});
  index_.emplace(file, order_.begin());
  // With a budget of 6 and three entries of 2, a fourth makes 8; dropping the last one restores 6.
  while (kept_ > budget_) {
    Entry& last = order_.back();
    kept_ -= last.checksums->size();
    // Erased before pop_back, which destroys the node the key is read from.
    index_.erase(last.file);
    order_.pop_back();
  }
}

}  // namespace spedra::pbservice
