#include "pkg/mcache/key_versions.h"

namespace spedra::mcache {

std::optional<uint64_t> RecentBlobHashes::Find(std::string_view ck, uint64_t version) {
  Shard& s = ShardOf(ck);
  msync::MutexLock lock(&s.lock);
  auto it = s.kept.find(ck);
  if (it == s.kept.end() || it->second.version != version) return std::nullopt;
  return it->second.blobHash;
}

void RecentBlobHashes::Keep(std::string_view ck, uint64_t version, uint64_t blobHash) {
  Shard& s = ShardOf(ck);
  msync::MutexLock lock(&s.lock);
  auto it = s.kept.find(ck);
  if (it != s.kept.end()) {
    it->second = Kept{version, blobHash};
    return;
  }
  // Full: any entry gives way (the hot items come back at their next read).
  if (s.kept.size() >= kPerShard) s.kept.erase(s.kept.begin());
  s.kept.emplace(std::string(ck), Kept{version, blobHash});
}

}  // namespace spedra::mcache
