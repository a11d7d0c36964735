// InodeList: the ordered elements of a node, kept in chunks of at most
// kMaxChunk elements so that an insert or a delete moves no more than one
// chunk and a few chunk offsets, however large the node grows inside one
// write transaction (every new key of an empty bucket, or of keys that sort
// after all others, lands in the same leaf until the commit splits it).
// A node read from a page fits in one chunk unless its pages are large.
//
// Indexes are positions in the whole list, as in a vector; finding the
// chunk of an index is a binary search over the chunks' first positions.
//
// Engine-internal. Thread-safety: none; a list belongs to its node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "cairn/internal/page.h"

namespace spedra::cairn {

// The first eight bytes of a key as a big-endian number, zero-padded: two
// keys whose prefixes differ compare as their prefixes do, so a search
// decides most steps without reaching the key's bytes, which lie wherever
// the transaction copied them (a cache miss each in a large node).
inline uint64_t KeyPrefix(std::string_view k) {
  unsigned char b[8] = {};
  std::memcpy(b, k.data(), k.size() < 8 ? k.size() : 8);
  uint64_t p = 0;
  for (unsigned char c : b) p = (p << 8) | c;
  return p;
}

struct Inode {
  uint32_t flags = 0;
  Pgid pgid = 0;
  // Written only through SetKey (or InsertAt), so that `prefix` follows it.
  std::string_view key;
  std::string_view value;
  uint64_t prefix = 0;

  void SetKey(std::string_view k) {
    key = k;
    prefix = KeyPrefix(k);
  }
  // key < k, where kp = KeyPrefix(k).
  bool KeyLess(std::string_view k, uint64_t kp) const { return prefix != kp ? prefix < kp : key < k; }
  bool KeyEquals(std::string_view k, uint64_t kp) const { return prefix == kp && key == k; }
};

class InodeList {
 public:
  // A full chunk is cut in two halves. An insert moves up to a chunk of
  // 56-byte elements and renumbers the chunks after it: 128 keeps both
  // small for nodes of a few hundred thousand elements, and a 4 KiB page's
  // node (at most 255 elements) in one or two chunks.
  static constexpr size_t kMaxChunk = 128;

  InodeList() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Inode& operator[](size_t i) { return at(i); }
  const Inode& operator[](size_t i) const { return const_cast<InodeList*>(this)->at(i); }
  Inode& front() { return chunks_.front().front(); }
  const Inode& front() const { return chunks_.front().front(); }

  // The first position whose key is not below k (size() when none).
  size_t LowerBound(std::string_view k) const { return LowerBound(k, KeyPrefix(k)); }
  size_t LowerBound(std::string_view k, uint64_t kp) const;

  // A new element with key k at position i (0 <= i <= size()); returns it.
  Inode& InsertAt(size_t i, std::string_view k);
  void EraseAt(size_t i);
  // Grows with empty elements or cuts at n.
  void Resize(size_t n);
  // Appends the elements [from, to) of other.
  void Append(const InodeList& other, size_t from, size_t to);
  void Append(const InodeList& other) { Append(other, 0, other.size()); }
  void Clear();

  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& c : chunks_) {
      for (const Inode& in : c) fn(in);
    }
  }
  template <typename Fn>
  void ForEachMutable(Fn&& fn) {
    for (auto& c : chunks_) {
      for (Inode& in : c) fn(in);
    }
  }

  // Forward iteration in order (range-for).
  template <typename List, typename Elem>
  class Iter {
   public:
    Iter(List* l, size_t c, size_t o) : l_(l), c_(c), o_(o) {}
    Elem& operator*() const { return l_->chunks_[c_][o_]; }
    Elem* operator->() const { return &l_->chunks_[c_][o_]; }
    Iter& operator++() {
      if (++o_ == l_->chunks_[c_].size()) {
        ++c_;
        o_ = 0;
      }
      return *this;
    }
    bool operator==(const Iter& other) const { return c_ == other.c_ && o_ == other.o_; }
    bool operator!=(const Iter& other) const { return !(*this == other); }

   private:
    List* l_;
    size_t c_;
    size_t o_;
  };
  using iterator = Iter<InodeList, Inode>;
  using const_iterator = Iter<const InodeList, const Inode>;
  iterator begin() { return iterator(this, 0, 0); }
  iterator end() { return iterator(this, chunks_.size(), 0); }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, chunks_.size(), 0); }

 private:
  // The chunk holding position i (i < size()).
  size_t chunkOf(size_t i) const;
  Inode& at(size_t i);
  // Recomputes the first positions from chunk c on.
  void renumberFrom(size_t c);

  // No chunk is empty; starts_[c] is the position of chunk c's first element.
  std::vector<std::vector<Inode>> chunks_;
  std::vector<size_t> starts_;
  size_t size_ = 0;
  // The chunk of the last lookup: a put reads and then inserts at one
  // position, a walk goes through one chunk after another.
  mutable size_t last_chunk_ = 0;
};

}  // namespace spedra::cairn
