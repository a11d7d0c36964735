// PendingOrder: the order in which the pairs of the store's pending map were
// queued, so that a bounded batch takes the oldest first, and the size and
// age of the backlog of answered writes and deletes among them. Access
// times are ordered too but not counted: losing one loses nothing a caller
// was told.
//
// Times are nanoseconds of the steady clock (only compared and aged).
//
// Thread-safety: none; the store keeps one under its pendingLock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace spedra::mcache {

class PendingOrder {
 public:
  struct Item {
    std::string ck;  // namespace, NUL, key
    int64_t since = 0;
    bool counted = false;
  };

  // A pair queued at `now`; one queued already keeps its place, and is
  // counted from now on when it was not (an access time that a write or a
  // delete replaced).
  void Queued(const std::string& ck, bool counted, int64_t now);
  // A pair put back in front of all others with the time it was first
  // queued (a batch that could not commit it).
  void Requeued(const std::string& ck, bool counted, int64_t since);
  void Removed(const std::string& ck);
  void Clear();

  // Up to `max` items from the oldest on for which keep(item) holds; items
  // passed over stay where they are.
  template <typename Keep>
  std::vector<Item> Oldest(size_t max, Keep keep) const {
    std::vector<Item> out;
    for (auto it = bySeq_.begin(); it != bySeq_.end() && out.size() < max; ++it) {
      if (keep(it->second)) out.push_back(it->second);
    }
    return out;
  }

  size_t size() const { return bySeq_.size(); }
  int64_t Counted() const { return static_cast<int64_t>(countedSince_.size()); }
  std::optional<int64_t> OldestCounted() const {
    if (countedSince_.empty()) return std::nullopt;
    return *countedSince_.begin();
  }

 private:
  void insert(int64_t seq, Item item);

  std::map<int64_t, Item> bySeq_;
  std::unordered_map<std::string, int64_t> seqOf_;
  std::multiset<int64_t> countedSince_;
  int64_t nextBack_ = 1;
  int64_t nextFront_ = 0;
};

}  // namespace spedra::mcache
