/*
 * Stores one ordered sequence as a vector of chunks with starts_ as a parallel table of first
 * positions. Position-based calls map an index to its chunk, edit there, then shift or recompute
 * the starts behind it. Lookups leave the chunk they found in last_chunk_, which is only a hint
 * checked before use, so erasing or cutting need not correct it.
 */
#include "cairn/internal/inode_list.h"

#include <algorithm>
#include <iterator>

namespace spedra::cairn {

size_t InodeList::chunkOf(size_t i) const {
  if (chunks_.size() == 1) return 0;
  const size_t last = last_chunk_;
  // The cached chunk may be gone or renumbered since the last lookup, so its bounds are tested
  // first. i >= starts_[last] must precede the subtraction, which would wrap.
  if (last < chunks_.size() && i >= starts_[last] && i - starts_[last] < chunks_[last].size()) return last;
  // The last chunk whose first position is not above i.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  // With starts_ {0, 64, 192}, position 100 stops at the entry 192, index 2, so the chunk is 2 - 1
  // = 1.
  last_chunk_ = static_cast<size_t>(std::distance(starts_.begin(), it)) - 1;
  return last_chunk_;
}

Inode& InodeList::at(size_t i) {
  const size_t c = chunkOf(i);
  return chunks_[c][i - starts_[c]];
}

void InodeList::renumberFrom(size_t c) {
  starts_.resize(chunks_.size());
  size_t pos = c == 0 ? 0 : starts_[c - 1] + chunks_[c - 1].size();
  for (; c < chunks_.size(); ++c) {
    starts_[c] = pos;
    pos += chunks_[c].size();
  }
}

size_t InodeList::LowerBound(std::string_view k, uint64_t kp) const {
  if (size_ == 0) return 0;
  // The first chunk whose last key is not below k holds the answer; past
  // every chunk it is the end.
  auto cit = std::lower_bound(
      chunks_.begin(), chunks_.end(), k,
      [kp](const std::vector<Inode>& chunk, std::string_view wanted) { return chunk.back().KeyLess(wanted, kp); });
  if (cit == chunks_.end()) return size_;
  const size_t c = static_cast<size_t>(std::distance(chunks_.begin(), cit));
  last_chunk_ = c;
  auto it = std::lower_bound(cit->begin(), cit->end(), k,
                             [kp](const Inode& in, std::string_view wanted) { return in.KeyLess(wanted, kp); });
  return starts_[c] + static_cast<size_t>(std::distance(cit->begin(), it));
}

Inode& InodeList::InsertAt(size_t i, std::string_view k) {
  if (chunks_.empty()) {
    chunks_.emplace_back(1);
    chunks_[0].reserve(kMaxChunk);
    starts_.assign(1, 0);
    size_ = 1;
    last_chunk_ = 0;
    chunks_[0][0].SetKey(k);
    return chunks_[0][0];
  }
  // An insert at the end of a chunk goes into that chunk, not the next.
  size_t c = i == size_ ? chunks_.size() - 1 : chunkOf(i);
  // Position i is both the end of chunk c - 1 and the front of chunk c. With sizes 64 and 128,
  // choosing the left one avoids a split.
  if (i > 0 && i == starts_[c] && c > 0 && chunks_[c - 1].size() < chunks_[c].size()) {
    // Between two chunks: the smaller takes it.
    --c;
  }
  size_t off = i - starts_[c];
  ++size_;
  if (chunks_[c].size() >= kMaxChunk) {
    // Cut the full chunk in halves first.
    auto& full = chunks_[c];
    const size_t half = full.size() / 2;
    // Both halves keep room for a full chunk: growing one never reallocates.
    std::vector<Inode> tail;
    tail.reserve(kMaxChunk);
    tail.assign(full.begin() + static_cast<std::ptrdiff_t>(half), full.end());
    full.resize(half);
    // This may reallocate chunks_, so the reference full is not used after it.
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(tail));
    starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(c) + 1, starts_[c] + half);
    // With 128 elements and half = 64, off 100 becomes 36 in the tail, while off 64 appends to the
    // left half.
    if (off > half) {
      ++c;
      off -= half;
    }
  }
  auto& chunk = chunks_[c];
  Inode& in = *chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(off), Inode{});
  in.SetKey(k);
  for (size_t j = c + 1; j < starts_.size(); ++j) ++starts_[j];
  last_chunk_ = c;
  return in;
}

void InodeList::EraseAt(size_t i) {
  const size_t c = chunkOf(i);
  auto& chunk = chunks_[c];
  chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(i - starts_[c]));
  --size_;
  size_t next = c + 1;
  if (chunk.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(c));
    // The following chunk has slid into slot c, so its start needs the decrement too.
    next = c;
  }
  for (size_t j = next; j < starts_.size(); ++j) --starts_[j];
}

void InodeList::Resize(size_t n) {
  if (n == size_) return;
  if (n == 0) {
    Clear();
    return;
  }
  if (n < size_) {
    // Looking up n - 1 rather than n keeps at least one element in the last surviving chunk, so
    // none is left empty.
    const size_t c = chunkOf(n - 1);
    chunks_.resize(c + 1);
    starts_.resize(c + 1);
    chunks_[c].resize(n - starts_[c]);
    size_ = n;
    return;
  }
  size_t missing = n - size_;
  // Growing from 100 to 300 elements adds 28 here, then chunks of 128 and 44.
  if (!chunks_.empty() && chunks_.back().size() < kMaxChunk) {
    const size_t take = std::min(missing, kMaxChunk - chunks_.back().size());
    chunks_.back().resize(chunks_.back().size() + take);
    missing -= take;
  }
  while (missing > 0) {
    const size_t take = std::min(missing, kMaxChunk);
    chunks_.emplace_back(take);
    missing -= take;
  }
  size_ = n;
  renumberFrom(0);
}

void InodeList::Append(const InodeList& other, size_t from, size_t to) {
  if (from >= to) return;
  const size_t first_new = chunks_.size();
  size_t i = from;
  size_t c = other.chunkOf(from);
  while (i < to) {
    const auto& src = other.chunks_[c];
    const size_t off = i - other.starts_[c];
    const size_t n = std::min(src.size() - off, to - i);
    auto begin = src.begin() + static_cast<std::ptrdiff_t>(off);
    // A source run is never divided to fill a chunk: 100 elements plus a run of 30 would exceed
    // 128, so the run starts a new chunk.
    if (!chunks_.empty() && chunks_.back().size() + n <= kMaxChunk) {
      chunks_.back().insert(chunks_.back().end(), begin, begin + static_cast<std::ptrdiff_t>(n));
    } else {
      chunks_.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(n));
    }
    i += n;
    ++c;
  }
  size_ += to - from;
  renumberFrom(first_new == 0 ? 0 : first_new - 1);
}

void InodeList::Clear() {
  chunks_.clear();
  starts_.clear();
  size_ = 0;
}

}  // namespace spedra::cairn
