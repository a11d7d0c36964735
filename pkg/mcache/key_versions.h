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
// A stripe is also unsettled while one of its keys has something standing
// in front of its committed file (a write in progress or queued, a delete,
// a batch moving it): a reader without the lock takes the committed file
// only from a settled stripe whose version stayed the same throughout.
// Unsettling and settling change the version too, so that a reader that
// straddles both sees it.
//
// QuickAccesses: the access times of reads answered without the lock, in
// shards of their own, until the commit worker takes them into a batch.
//
// Thread safety: all are safe to use from any thread. KeyVersions are
// changed under the store's pendingLock and read with or without it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/msync/mutex.h"
#include "pkg/mtime/time.h"

namespace spedra::mcache {

class KeyVersions {
 public:
  // Enough stripes that a batch of a hundred keys leaves almost every
  // other key's version alone.
  static constexpr size_t kStripes = 4096;

  uint64_t Load(std::string_view ck) const { return Stripe(ck).version.load(); }
  void Bump(std::string_view ck) { ++Stripe(ck).version; }

  // What a reader without the lock saw of a key's stripe before it looked
  // at the key's files.
  struct Seen {
    uint64_t version = 0;
    bool settled = false;
  };
  Seen See(std::string_view ck) const {
    const Slot& s = Stripe(ck);
    // The version first: an unsettling that has begun but not yet bumped
    // it shows in the count, one that has bumped it shows at the end.
    const uint64_t v = s.version.load();
    return Seen{v, s.unsettled.load() == 0};
  }
  // Whether the stripe was settled at `seen` and still is, with no change
  // between.
  bool Unchanged(std::string_view ck, const Seen& seen) const {
    const Slot& s = Stripe(ck);
    return seen.settled && s.unsettled.load() == 0 && s.version.load() == seen.version;
  }
  // Something now stands in front of a key's committed file, or no longer
  // does; calls pair up per key.
  void Unsettle(std::string_view ck) {
    Slot& s = Stripe(ck);
    ++s.unsettled;
    ++s.version;
  }
  void Settle(std::string_view ck) {
    Slot& s = Stripe(ck);
    --s.unsettled;
    ++s.version;
  }

  static size_t Index(std::string_view ck) { return std::hash<std::string_view>{}(ck) % kStripes; }

 private:
  struct Slot {
    std::atomic<uint64_t> version{0};
    std::atomic<int64_t> unsettled{0};
  };
  Slot& Stripe(std::string_view ck) { return stripes_[Index(ck)]; }
  const Slot& Stripe(std::string_view ck) const { return stripes_[Index(ck)]; }

  std::array<Slot, kStripes> stripes_{};
};

class QuickAccesses {
 public:
  // Records `access` for `ck` (the later time wins) when `still(ck)` holds,
  // checked under the shard's lock; with no access, only checks. Returns
  // what `still` said. The count of keys held after the record, when one
  // was added, goes to `added`.
  template <typename Still>
  bool RecordIf(const std::string& ck, const std::optional<mtime::Time>& access, Still still, int64_t* added) {
    Shard& s = ShardOf(ck);
    msync::MutexLock lock(&s.lock);
    if (!still()) return false;
    if (!access) return true;
    auto [it, inserted] = s.times.try_emplace(ck, *access);
    if (!inserted) {
      if (it->second < *access) it->second = *access;
      return true;
    }
    *added = ++count_;
    return true;
  }
  // Takes the access time of one key, if one is held.
  std::optional<mtime::Time> Take(const std::string& ck);
  // Takes every access time held (of keys that begin with `prefix`).
  std::vector<std::pair<std::string, mtime::Time>> TakeAll(std::string_view prefix = {});
  // How many keys hold an access time.
  int64_t Count() const { return count_.load(); }

  static constexpr size_t kShards = 256;

 private:
  struct alignas(64) Shard {
    msync::Mutex lock;
    std::unordered_map<std::string, mtime::Time> times SPEDRA_GUARDED_BY(lock);
  };
  // Neighbouring stripes go to different shards.
  Shard& ShardOf(std::string_view ck) { return shards_[KeyVersions::Index(ck) % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> count_{0};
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
