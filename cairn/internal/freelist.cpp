/*
 * Keeps track of the pages that can be reused and of those freed by transactions but perhaps still
 * read by older ones. A page given out by allocate is noted in allocs_; free moves it to pending_
 * under the freeing transaction, and release or releaseRange later makes it allocatable, while
 * rollback undoes the frees. The allocatable ids are held either as a sorted array or as spans in
 * three maps, chosen once in the constructor. read, write and reload move the list between memory
 * and its page.
 */
#include "cairn/internal/freelist.h"

#include <algorithm>

#include <fmt/format.h>

namespace spedra::cairn {

// A type other than "hashmap" selects the sorted array.
Freelist::Freelist(std::string freelist_type)
    : freelist_type_(std::move(freelist_type)), hashmap_(freelist_type_ == "hashmap") {}

size_t Freelist::free_count() const {
  // The ids before head_ have been handed out already and only wait for compact.
  if (!hashmap_) return ids_.size() - head_;
  size_t n = 0;
  for (const auto& [start, len] : forward_map_) n += len;
  return n;
}

size_t Freelist::pending_count() const {
  size_t n = 0;
  for (const auto& [tid, e] : pending_) n += e.ids.size();
  return n;
}

// The bytes write needs. 65534 ids take 65534 slots, but 65535 take 65536, because the count no
// longer fits the header and gets a slot of its own.
size_t Freelist::size() const {
  size_t n = count();
  if (n >= 0xFFFF) ++n;  // the leading count
  return pageHeaderSize + sizeof(Pgid) * n;
}

Pgid Freelist::allocate(Txid txid, size_t n) { return hashmap_ ? hashmapAllocate(txid, n) : arrayAllocate(txid, n); }

// First fit: finds the lowest run of n consecutive ids and returns its first page, or 0 if there
// is none. With 3, 4, 6, 7, 8 and n = 3, the run restarts at 6 and is complete at 8, since 8 - 6 +
// 1 = 3, so 6 is returned.
Pgid Freelist::arrayAllocate(Txid txid, size_t n) {
  if (head_ == ids_.size()) return 0;
  Pgid initial = 0, previd = 0;
  for (size_t i = head_; i < ids_.size(); ++i) {
    Pgid id = ids_[i];
    if (id <= 1) Panic(fmt::format("invalid page allocation: {}", id));
    if (previd == 0 || id - previd != 1) initial = id;
    if (id - initial + 1 == n) {
      if (i + 1 - n == head_) {
        // Taking the leading ids only moves the head: no copying of the
        // rest of a long list for every page a commit allocates.
        head_ += n;
      } else {
        ids_.erase(ids_.begin() + static_cast<ptrdiff_t>(i + 1 - n), ids_.begin() + static_cast<ptrdiff_t>(i + 1));
      }
      for (size_t k = 0; k < n; ++k) cache_.erase(initial + k);
      // Only the first page of the run is recorded; free looks the run up by that id.
      allocs_[initial] = txid;
      return initial;
    }
    previd = id;
  }
  return 0;
}

// Prefers a span of exactly n pages, which leaves no remainder, and otherwise cuts the front off a
// longer one. Returns 0 if no span is long enough.
Pgid Freelist::hashmapAllocate(Txid txid, size_t n) {
  if (n == 0) return 0;
  auto exact = freemaps_.find(n);
  if (exact != freemaps_.end() && !exact->second.empty()) {
    Pgid start = *exact->second.begin();
    delSpan(start, n);
    allocs_[start] = txid;
    for (size_t k = 0; k < n; ++k) cache_.erase(start + k);
    return start;
  }
  for (auto& [size, set] : freemaps_) {
    if (size < n || set.empty()) continue;
    Pgid start = *set.begin();
    // Copied before delSpan, which may erase this freemaps_ entry and leave size and set dangling.
    // For the same reason the loop must not go on after it.
    uint64_t len = size;
    delSpan(start, len);
    allocs_[start] = txid;
    // The rest stays free: 2 pages from a span of 5 at 10 return 10 and leave a span of 3 at 12.
    // The remainder is not empty, as an exact fit was taken above.
    addSpan(start + n, len - n);
    for (size_t k = 0; k < n; ++k) cache_.erase(start + k);
    return start;
  }
  return 0;
}

// Enters a span in all three maps, which must agree: by its first page, by its last page and by
// its size. A span of 3 at 12 is found under 12, 14 and 3.
void Freelist::addSpan(Pgid start, uint64_t size) {
  backward_map_[start - 1 + size] = size;
  forward_map_[start] = size;
  freemaps_[size].insert(start);
}

// size must be the span's recorded length; with another, the entries for its last page and its
// size would stay behind.
void Freelist::delSpan(Pgid start, uint64_t size) {
  forward_map_.erase(start);
  backward_map_.erase(start + size - 1);
  auto it = freemaps_.find(size);
  if (it != freemaps_.end()) {
    it->second.erase(start);
    if (it->second.empty()) freemaps_.erase(it);
  }
}

// Puts the page and its overflow pages in txid's pending list, each with the transaction that
// allocated the run, or 0 if that is not known. Page 20 with overflow 2 adds 20, 21 and 22. An id
// found in cache_ panics, as a double free could give one page to two owners.
void Freelist::free(Txid txid, Pgid id, uint32_t overflow, uint16_t flags) {
  if (id <= 1) Panic(fmt::format("cannot free page 0 or 1: {}", id));
  TxPending& e = pending_[txid];
  Txid alloc = 0;
  auto it = allocs_.find(id);
  if (it != allocs_.end()) {
    alloc = it->second;
    allocs_.erase(it);
  } else if (flags & freelistPageFlag) {
    // The previous commit's free-list page: written by the transaction before.
    alloc = txid - 1;
  }
  for (Pgid p = id; p <= id + overflow; ++p) {
    if (cache_.count(p)) Panic(fmt::format("page {} already freed", p));
    e.ids.push_back(p);
    e.alloctx.push_back(alloc);
    cache_.insert(p);
  }
}

// Frees the pages of the transactions up to and including txid. cache_ needs no change, since
// reindex puts free and pending ids alike in it.
void Freelist::release(Txid txid) {
  std::vector<Pgid> m;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first <= txid) {
      m.insert(m.end(), it->second.ids.begin(), it->second.ids.end());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  mergeSpans(std::move(m));
}

// Frees only pages both allocated and freed within begin to end, inclusive: a reader from before
// begin or after end does not see them. The others stay pending.
void Freelist::releaseRange(Txid begin, Txid end) {
  if (begin > end) return;
  std::vector<Pgid> m;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Txid tid = it->first;
    TxPending& e = it->second;
    // An entry already sifted with this begin is not searched again.
    if (tid < begin || tid > end || e.lastReleaseBegin == begin) {
      ++it;
      continue;
    }
    for (size_t i = 0; i < e.ids.size();) {
      Txid atx = e.alloctx[i];
      if (atx >= begin && atx <= end) {
        m.push_back(e.ids[i]);
        // The last id fills the gap, in both lists alike so that they stay parallel; i stays put
        // because the moved id has yet to be checked.
        e.ids[i] = e.ids.back();
        e.ids.pop_back();
        e.alloctx[i] = e.alloctx.back();
        e.alloctx.pop_back();
      } else {
        ++i;
      }
    }
    e.lastReleaseBegin = begin;
    if (e.ids.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  mergeSpans(std::move(m));
}

// Undoes the frees of txid. A page from an earlier transaction is in use again and gets its
// allocs_ record back; one that txid itself allocated becomes free; one of unknown origin (0) just
// leaves the pending list.
void Freelist::rollback(Txid txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  std::vector<Pgid> m;
  TxPending& e = it->second;
  for (size_t i = 0; i < e.ids.size(); ++i) {
    Pgid id = e.ids[i];
    cache_.erase(id);
    Txid atx = e.alloctx[i];
    if (atx == 0) continue;
    if (atx != txid) {
      allocs_[id] = atx;
    } else {
      m.push_back(id);
    }
  }
  pending_.erase(it);
  mergeSpans(std::move(m));
}

Status Freelist::read(const PageRef& page, Pgid high_water) {
  if (!(page.flags() & freelistPageFlag)) {
    return merrors::Fail(
        internal::CorruptErr(fmt::format("invalid freelist page: {}, page type is {}", page.id(), page.typ())));
  }
  uint64_t n = page.count();
  size_t at = pageHeaderSize;
  // 0xFFFF in the header is a marker: the real count is in the first 8 bytes of the body and the
  // ids follow it.
  if (n == 0xFFFF) {
    if (page.span() < pageHeaderSize + 8) return merrors::Fail(internal::CorruptErr("free-list page too short"));
    n = Get64(page.data() + pageHeaderSize);
    at += 8;
    if (n >> 63) {
      return merrors::Fail(internal::CorruptErr(fmt::format("leading element count {} overflows int", n)));
    }
  }
  // Divides rather than multiplies, so that a huge count from a damaged page cannot overflow and
  // pass.
  if (n > (page.span() - at) / sizeof(Pgid)) {
    return merrors::Fail(internal::CorruptErr(
        fmt::format("free-list page {}: {} ids do not fit its {} bytes", page.id(), n, page.span())));
  }
  std::vector<Pgid> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = Get64(page.data() + at + 8 * i);
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) {
    // A free id outside the file, a meta page or a repeated one would be
    // handed out and overwrite live data.
    if (ids[i] < 2 || ids[i] >= high_water || (i > 0 && ids[i] == ids[i - 1])) {
      return merrors::Fail(internal::CorruptErr(fmt::format(
          "free-list page {}: invalid free page id {} (high water mark {})", page.id(), ids[i], high_water)));
    }
  }
  readIDs(ids);
  return {};
}

void Freelist::write(uint8_t* page) const {
  SetPageFlags(page, Get16(page + 8) | freelistPageFlag);
  // Pending ids are written along with the free ones, which is why reload has to filter them out
  // again.
  size_t n = count();
  if (n == 0) {
    SetPageCount(page, 0);
  } else if (n < 0xFFFF) {
    SetPageCount(page, static_cast<uint16_t>(n));
    std::vector<Pgid> all = copyall();
    std::memcpy(page + pageHeaderSize, all.data(), n * sizeof(Pgid));
  } else {
    SetPageCount(page, 0xFFFF);
    Put64(page + pageHeaderSize, n);
    std::vector<Pgid> all = copyall();
    std::memcpy(page + pageHeaderSize + 8, all.data(), n * sizeof(Pgid));
  }
}

// Replaces the free ids with those on the page, less the ones still pending here, which would
// otherwise be handed out too early.
Status Freelist::reload(const PageRef& page, Pgid high_water) {
  if (auto st = read(page, high_water); !st) return st;
  std::unordered_set<Pgid> pcache;
  for (const auto& [tid, e] : pending_) pcache.insert(e.ids.begin(), e.ids.end());
  std::vector<Pgid> a;
  for (Pgid id : getFreePageIDs()) {
    if (!pcache.count(id)) a.push_back(id);
  }
  readIDs(a);
  return {};
}

// Like reload, but with the ids given by the caller, in ascending order, instead of read from a
// page.
void Freelist::noSyncReload(const std::vector<Pgid>& ids) {
  std::unordered_set<Pgid> pcache;
  for (const auto& [tid, e] : pending_) pcache.insert(e.ids.begin(), e.ids.end());
  std::vector<Pgid> a;
  for (Pgid id : ids) {
    if (!pcache.count(id)) a.push_back(id);
  }
  readIDs(a);
}

// Merges the free and the pending ids in ascending order; dst must have room for count() ids.
void Freelist::copyall(Pgid* dst) const {
  std::vector<Pgid> m;
  m.reserve(pending_count());
  for (const auto& [tid, e] : pending_) m.insert(m.end(), e.ids.begin(), e.ids.end());
  std::sort(m.begin(), m.end());
  std::vector<Pgid> f = getFreePageIDs();
  MergePgids(dst, f.size() + m.size(), f.data(), f.size(), m.data(), m.size());
}

std::vector<Pgid> Freelist::copyall() const {
  std::vector<Pgid> out(count());
  copyall(out.data());
  return out;
}

void Freelist::compact() {
  ids_.erase(ids_.begin(), ids_.begin() + static_cast<ptrdiff_t>(head_));
  head_ = 0;
}

void Freelist::reindex() {
  std::vector<Pgid> f = getFreePageIDs();
  cache_.clear();
  cache_.reserve(f.size());
  cache_.insert(f.begin(), f.end());
  for (const auto& [tid, e] : pending_) cache_.insert(e.ids.begin(), e.ids.end());
}

std::vector<Pgid> Freelist::getFreePageIDs() const {
  if (!hashmap_) return std::vector<Pgid>(ids_.begin() + static_cast<ptrdiff_t>(head_), ids_.end());
  std::vector<Pgid> out;
  out.reserve(free_count());
  for (const auto& [start, len] : forward_map_) {
    for (uint64_t k = 0; k < len; ++k) out.push_back(start + k);
  }
  // Callers rely on ascending order: copyall merges the result, and init panics on an unsorted
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

void Freelist::readIDs(const std::vector<Pgid>& ids) {
  if (hashmap_) {
    init(ids);
  } else {
    ids_ = ids;
    head_ = 0;
  }
  reindex();
}

void Freelist::mergeSpans(std::vector<Pgid> ids) {
  if (hashmap_) {
    for (Pgid id : ids) mergeWithExistingSpan(id);
    return;
  }
  std::sort(ids.begin(), ids.end());
  // Merge takes the whole of ids_, so the ids before head_ must go first or they would become free
  // again.
  compact();
  ids_ = Merge(ids_, ids);
}

// Joins pid with the spans that touch it. With spans 5 to 7 and 9 to 10, pid 8 finds length 3
// under 7 and length 2 under 9; both are removed and one span of 6 at 5 is added.
void Freelist::mergeWithExistingSpan(Pgid pid) {
  Pgid prev = pid - 1, next = pid + 1;
  auto pit = backward_map_.find(prev);
  auto nit = forward_map_.find(next);
  Pgid newStart = pid;
  uint64_t newSize = 1;
  if (pit != backward_map_.end()) {
    uint64_t psize = pit->second;
    Pgid start = prev + 1 - psize;
    delSpan(start, psize);
    newStart -= psize;
    newSize += psize;
  }
  nit = forward_map_.find(next);
  if (nit != forward_map_.end()) {
    uint64_t nsize = nit->second;
    delSpan(next, nsize);
    newSize += nsize;
  }
  addSpan(newStart, newSize);
}

// Rebuilds the span maps from sorted ids: 3, 4, 5, 9 become a span of 3 at 3 and one of 1 at 9.
void Freelist::init(const std::vector<Pgid>& ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) Panic("pgids not sorted");
  freemaps_.clear();
  forward_map_.clear();
  backward_map_.clear();
  if (ids.empty()) return;
  Pgid start = ids[0];
  Pgid prev = ids[0];
  uint64_t size = 1;
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == prev + 1) {
      ++size;
    } else {
      addSpan(start, size);
      start = ids[i];
      size = 1;
    }
    prev = ids[i];
  }
  // The loop adds a span only when the next one starts, so the last is added here.
  addSpan(start, size);
}

}  // namespace spedra::cairn
