/*
 * Keeps pairs by sequence number; the index by pair and the multiset of counted times must change
 * along with that map.
 */
#include "pkg/mcache/pending_order.h"

namespace spedra::mcache {

void PendingOrder::insert(int64_t seq, Item item) {
  if (item.counted) countedSince_.insert(item.since);
  seqOf_[item.ck] = seq;
  bySeq_.emplace(seq, std::move(item));
}

void PendingOrder::Queued(const std::string& ck, bool counted, int64_t now) {
  auto it = seqOf_.find(ck);
  if (it == seqOf_.end()) {
    insert(nextBack_++, Item{ck, now, counted});
    return;
  }
  Item& item = bySeq_.at(it->second);
  if (counted && !item.counted) {
    item.counted = true;
    item.since = now;
    countedSince_.insert(now);
  }
}

void PendingOrder::Requeued(const std::string& ck, bool counted, int64_t since) {
  Removed(ck);
  // Front numbers fall from 0 and back numbers rise from 1, so the last pair requeued comes first.
  insert(nextFront_--, Item{ck, since, counted});
}

void PendingOrder::Removed(const std::string& ck) {
  auto it = seqOf_.find(ck);
  if (it == seqOf_.end()) return;
  auto item = bySeq_.find(it->second);
  // Erases through an iterator, as erasing by value would drop every item sharing the time.
  if (item->second.counted) countedSince_.erase(countedSince_.find(item->second.since));
  bySeq_.erase(item);
  seqOf_.erase(it);
}

void PendingOrder::Clear() {
  bySeq_.clear();
  seqOf_.clear();
  countedSince_.clear();
}

}  // namespace spedra::mcache
