// The on-disk page format of the tracking database.
//
// The file is an array of fixed-size pages. Every field is little-endian and
// read or written through the byte accessors below (never by overlaying a
// struct on the map). PageRef is a bounds-checked view of one page in place
// (in the map, in a dirty buffer, or inside an inline bucket's value): each
// element accessor checks that the element and its data lie inside the
// page's span and throws internal::CorruptError otherwise.
//
// Thread-safety: plain values; a PageRef may be read from any thread while
// the memory it views stays valid.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cairn/internal/panic.h"

namespace spedra::cairn {

static_assert(std::endian::native == std::endian::little, "the engine assumes a little-endian host");

using Pgid = uint64_t;
using Txid = uint64_t;

inline constexpr size_t pageHeaderSize = 16;
inline constexpr size_t branchPageElementSize = 16;
inline constexpr size_t leafPageElementSize = 16;
inline constexpr size_t bucketHeaderSize = 16;
inline constexpr size_t metaRecordSize = 64;
inline constexpr size_t metaChecksummedSize = 56;

inline constexpr uint16_t branchPageFlag = 0x01;
inline constexpr uint16_t leafPageFlag = 0x02;
inline constexpr uint16_t metaPageFlag = 0x04;
inline constexpr uint16_t freelistPageFlag = 0x10;
inline constexpr uint32_t bucketLeafFlag = 0x01;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr Pgid pgidNoFreelist = 0xFFFFFFFFFFFFFFFFull;

inline constexpr uint64_t maxAllocSize = 0x7FFFFFFF;
inline constexpr size_t kMaxPageElements = 0xFFFE;

inline uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Page header fields of a writable buffer.
inline void SetPageId(uint8_t* p, Pgid id) { Put64(p, id); }
inline void SetPageFlags(uint8_t* p, uint16_t f) { Put16(p + 8, f); }
inline void SetPageCount(uint8_t* p, uint16_t c) { Put16(p + 10, c); }
inline void SetPageOverflow(uint8_t* p, uint32_t o) { Put32(p + 12, o); }

// The kind name of a page's flags: "branch", "leaf", "meta", "freelist" or
// "unknown<xx>".
std::string PageTypeName(uint16_t flags);

// The bucket record: root page id (0 for an inline bucket) and sequence.
struct BucketRecord {
  Pgid root = 0;
  uint64_t sequence = 0;

  static BucketRecord Decode(const uint8_t* p) { return {Get64(p), Get64(p + 8)}; }
  void Encode(uint8_t* p) const {
    Put64(p, root);
    Put64(p + 8, sequence);
  }
};

struct LeafElement {
  uint32_t flags = 0;
  std::string_view key;
  std::string_view value;
};

struct BranchElement {
  Pgid pgid = 0;
  std::string_view key;
};

class PageRef {
 public:
  PageRef() = default;
  PageRef(const uint8_t* data, size_t span) : data_(data), span_(span) {}

  bool valid() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  size_t span() const { return span_; }

  Pgid id() const { return Get64(data_); }
  uint16_t flags() const { return Get16(data_ + 8); }
  uint16_t count() const { return Get16(data_ + 10); }
  uint32_t overflow() const { return Get32(data_ + 12); }
  std::string typ() const { return PageTypeName(flags()); }
  bool IsLeaf() const { return (flags() & leafPageFlag) != 0; }
  bool IsBranch() const { return (flags() & branchPageFlag) != 0; }

  // Element i (a 16-bit index); throws internal::CorruptError when the
  // element header or its key and value leave the span, or the key is empty.
  LeafElement Leaf(uint16_t i) const;
  BranchElement Branch(uint16_t i) const;
  // Byte offset just past the last element's data (16 with no elements):
  // the bytes a leaf or branch page uses.
  size_t UsedBytes() const;

 private:
  // The damage reports of Leaf and Branch, kept out of the inline path.
  enum class Bad { kElement, kData, kEmptyKey };
  // Throws the corruption error for element i of a leaf ("data" outside)
  // or branch ("key" outside) page.
  [[noreturn]] void badElement(const char* kind, const char* data, uint16_t i, Bad what) const;

  const uint8_t* data_ = nullptr;
  size_t span_ = 0;
};

inline LeafElement PageRef::Leaf(uint16_t i) const {
  const uint64_t off = pageHeaderSize + uint64_t{leafPageElementSize} * i;
  if (off + leafPageElementSize > span_) [[unlikely]]
    badElement("leaf", "data", i, Bad::kElement);
  const uint8_t* e = data_ + off;
  const uint64_t pos = Get32(e + 4), ksize = Get32(e + 8), vsize = Get32(e + 12);
  if (off + pos + ksize + vsize > span_) [[unlikely]]
    badElement("leaf", "data", i, Bad::kData);
  if (ksize == 0) [[unlikely]]
    badElement("leaf", "data", i, Bad::kEmptyKey);
  LeafElement out;
  out.flags = Get32(e);
  out.key = std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
  out.value = std::string_view(reinterpret_cast<const char*>(e + pos + ksize), vsize);
  return out;
}

inline BranchElement PageRef::Branch(uint16_t i) const {
  const uint64_t off = pageHeaderSize + uint64_t{branchPageElementSize} * i;
  if (off + branchPageElementSize > span_) [[unlikely]]
    badElement("branch", "key", i, Bad::kElement);
  const uint8_t* e = data_ + off;
  const uint64_t pos = Get32(e), ksize = Get32(e + 4);
  if (off + pos + ksize > span_) [[unlikely]]
    badElement("branch", "key", i, Bad::kData);
  if (ksize == 0) [[unlikely]]
    badElement("branch", "key", i, Bad::kEmptyKey);
  BranchElement out;
  out.pgid = Get64(e + 8);
  out.key = std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
  return out;
}

// The 64-byte meta record (page bytes 16 .. 79 of a meta page).
struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  BucketRecord root;
  Pgid freelist = 0;
  Pgid pgid = 0;  // high-water mark
  Txid txid = 0;
  uint64_t checksum = 0;

  static Meta Decode(const uint8_t* record);
  void Encode(uint8_t* record) const;
  // FNV-1a 64 over record bytes 0 .. 55.
  uint64_t Sum64() const;
  // ErrInvalid, ErrVersionMismatch or ErrChecksum, checked in that order.
  Status Validate() const;
  // Fills a zeroed page-sized meta page: header id txid mod 2, meta flag,
  // the record with its checksum at byte 16. Aborts when root or freelist
  // is at or above the high-water mark.
  void Write(uint8_t* page);
};

uint64_t Fnv1a64(const uint8_t* data, size_t n);

// Merges two ascending id lists (equal ids kept, a's first).
std::vector<Pgid> Merge(const std::vector<Pgid>& a, const std::vector<Pgid>& b);
// dst must hold a.size() + b.size() ids.
void MergePgids(Pgid* dst, size_t dst_len, const Pgid* a, size_t a_len, const Pgid* b, size_t b_len);

// The four pages of a new file with the given page size.
std::vector<uint8_t> NewFileImage(uint32_t page_size);

}  // namespace spedra::cairn
