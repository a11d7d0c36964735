// KeyVersions: a version number per cache key, kept in a fixed number of
// stripes (keys that share a stripe share its number), and
// RecentBlobHashes: the blob hashes of recently read committed items, each
// with the version it was read at.
//
// A batch that moves or removes a key's committed file bumps the key's
// version when it starts and when it ends, as does an action applied at
// once. A reader that opened a committed file without the store's lock
// compares the version before and after: only work on its own key (or on a
// key of the same stripe) makes it look again, never a batch of other keys
// or queued access times. A blob hash kept at a version holds for as long
// as the key's version stays the same, so a reader need not open a read
// transaction to learn it again.
//
// Thread safety: both are safe to use from any thread. KeyVersions are
// bumped under the store's pendingLock and read with or without it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/msync/mutex.h"

namespace spedra::mcache {

class KeyVersions {
 public:
  // Enough stripes that a batch of a hundred keys leaves almost every
  // other key's version alone.
  static constexpr size_t kStripes = 4096;

  uint64_t Load(std::string_view ck) const { return Stripe(ck).load(); }
  void Bump(std::string_view ck) { ++Stripe(ck); }

 private:
  std::atomic<uint64_t>& Stripe(std::string_view ck) { return stripes_[Index(ck)]; }
  const std::atomic<uint64_t>& Stripe(std::string_view ck) const { return stripes_[Index(ck)]; }
  static size_t Index(std::string_view ck) { return std::hash<std::string_view>{}(ck) % kStripes; }

  std::array<std::atomic<uint64_t>, kStripes> stripes_{};
};

class RecentBlobHashes {
 public:
  // The blob hash kept for `ck` at `version`, if any.
  std::optional<uint64_t> Find(std::string_view ck, uint64_t version);
  // Keeps the blob hash read for `ck` while its version was `version`.
  void Keep(std::string_view ck, uint64_t version, uint64_t blobHash);

  // Shards, each with its own lock, and what each holds at most (then an
  // entry gives way): about 65,000 items' hashes in a few MiB, whatever
  // the store holds.
  static constexpr size_t kShards = 64;
  static constexpr size_t kPerShard = 1024;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Kept {
    uint64_t version = 0;
    uint64_t blobHash = 0;
  };
  struct Shard {
    msync::Mutex lock;
    std::unordered_map<std::string, Kept, Hash, std::equal_to<>> kept SPEDRA_GUARDED_BY(lock);
  };
  Shard& ShardOf(std::string_view ck) { return shards_[Hash{}(ck) / KeyVersions::kStripes % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace spedra::mcache
