// The free-page list of the tracking database.
//
// Freelist records which page ids the writer may reuse: the free ids, the
// pending ids (freed by a write transaction but possibly still visible to
// an open reader, filed under the freeing transaction), and for every run
// it handed out the allocating transaction, so that pages both allocated
// and freed after the oldest reader can be released early. Two kinds share
// the same operations: "array" (a sorted vector searched first-fit) and
// "hashmap" (free runs indexed by start, end and length).
//
// Thread-safety: none. Only the thread holding the database's writer lock
// (or Open, before the handle is shared) touches it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cairn/internal/page.h"

namespace spedra::cairn {

struct TxPending {
  std::vector<Pgid> ids;
  std::vector<Txid> alloctx;  // parallel to ids; 0 = allocator unknown
  Txid lastReleaseBegin = 0;
};

class Freelist {
 public:
  explicit Freelist(std::string freelist_type);

  const std::string& freelistType() const { return freelist_type_; }
  bool IsHashmap() const { return hashmap_; }

  size_t free_count() const;
  size_t pending_count() const;
  size_t count() const { return free_count() + pending_count(); }
  // Bytes a free-list page needs for all free and pending ids.
  size_t size() const;

  // First id of n consecutive free pages, now allocated to txid; 0 when
  // there is no such run.
  Pgid allocate(Txid txid, size_t n);
  // Makes the page (and its overflow pages) pending under txid. Aborts on
  // page 0 or 1 and on a double free.
  void free(Txid txid, Pgid id, uint32_t overflow, uint16_t flags);
  void release(Txid txid);
  void releaseRange(Txid begin, Txid end);
  void rollback(Txid txid);
  bool freed(Pgid id) const { return cache_.count(id) != 0; }

  // Loads the free ids from a free-list page. A page that is not a
  // free-list page, a count that does not fit the page, or ids outside
  // [2, high_water) or repeated give an ErrCorrupt error and leave the list
  // unchanged.
  Status read(const PageRef& page, Pgid high_water);
  // Writes all free and pending ids into a free-list page buffer sized by
  // size().
  void write(uint8_t* page) const;
  Status reload(const PageRef& page, Pgid high_water);
  void noSyncReload(const std::vector<Pgid>& ids);
  // All free and pending ids, ascending, into dst (count() ids).
  void copyall(Pgid* dst) const;
  std::vector<Pgid> copyall() const;
  void reindex();

  // The free ids, ascending.
  std::vector<Pgid> getFreePageIDs() const;
  void readIDs(const std::vector<Pgid>& ids);
  void mergeSpans(std::vector<Pgid> ids);
  // Hashmap kind: rebuilds the runs from an ascending list.
  void init(const std::vector<Pgid>& ids);

  // For tests and statistics.
  std::vector<Pgid> ids() const { return getFreePageIDs(); }
  const std::unordered_map<Txid, TxPending>& pending() const { return pending_; }
  const std::unordered_map<Pgid, Txid>& allocs() const { return allocs_; }
  const std::unordered_map<Pgid, uint64_t>& forwardMap() const { return forward_map_; }

 private:
  Pgid arrayAllocate(Txid txid, size_t n);
  Pgid hashmapAllocate(Txid txid, size_t n);
  void addSpan(Pgid start, uint64_t size);
  void delSpan(Pgid start, uint64_t size);
  void mergeWithExistingSpan(Pgid pid);
  // Drops the ids before head_.
  void compact();

  std::string freelist_type_;
  bool hashmap_;
  // The array kind's free ids are ids_[head_ ..]: allocation from the front
  // advances head_ instead of shifting the vector.
  std::vector<Pgid> ids_;
  size_t head_ = 0;
  std::unordered_map<Pgid, Txid> allocs_;
  std::unordered_map<Txid, TxPending> pending_;
  std::unordered_set<Pgid> cache_;
  std::unordered_map<uint64_t, std::unordered_set<Pgid>> freemaps_;
  std::unordered_map<Pgid, uint64_t> forward_map_;
  std::unordered_map<Pgid, uint64_t> backward_map_;
};

}  // namespace spedra::cairn
