/*
 * Implements two sharded maps filled by reads: blob hashes that hold for one key version, and
 * access times waiting to be taken into a batch. Each shard has its own lock, so calls on
 * different shards do not wait for each other.
 */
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
    // Replaced in place before the size check, so a full shard loses no other entry.
    it->second = Kept{version, blobHash};
    return;
  }
  // Full: any entry gives way (the hot items come back at their next read).
  if (s.kept.size() >= kPerShard) s.kept.erase(s.kept.begin());
  s.kept.emplace(std::string(ck), Kept{version, blobHash});
}

std::optional<mtime::Time> QuickAccesses::Take(const std::string& ck) {
  Shard& s = ShardOf(ck);
  msync::MutexLock lock(&s.lock);
  auto it = s.times.find(ck);
  if (it == s.times.end()) return std::nullopt;
  const mtime::Time t = it->second;
  s.times.erase(it);
  // Lowered under the shard's lock, matching the increment in RecordIf.
  --count_;
  return t;
}

std::vector<std::pair<std::string, mtime::Time>> QuickAccesses::TakeAll(std::string_view prefix) {
  std::vector<std::pair<std::string, mtime::Time>> out;
  // Shards are locked one after another, so a time recorded in a shard already passed stays for
  // the next call.
  for (Shard& s : shards_) {
    msync::MutexLock lock(&s.lock);
    if (s.times.empty()) continue;
    for (auto it = s.times.begin(); it != s.times.end();) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) {
        ++it;
        continue;
      }
      out.emplace_back(it->first, it->second);
      it = s.times.erase(it);
      --count_;
    }
  }
  return out;
}

}  // namespace spedra::mcache
