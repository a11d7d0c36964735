/*
 * Supplies the out-of-line half of the page format: reports for damaged elements, the meta
 * record's encoding and checksum, merging of ascending id lists, and the first image of a new
 * file. Reading a meta record takes two steps: Decode copies whatever bytes it finds and Validate
 * judges them afterwards. Writing goes the other way: Write checks the page ids, computes the sum
 * and only then encodes. NewFileImage uses the same Sum64 and Encode, so both paths give one
 * record layout.
 */
#include "cairn/internal/page.h"

#include <algorithm>

#include <fmt/format.h>

namespace spedra::cairn {

// The first matching bit wins, so flags 0x03 give "branch" although the leaf bit is set too.
std::string PageTypeName(uint16_t flags) {
  if (flags & branchPageFlag) return "branch";
  if (flags & leafPageFlag) return "leaf";
  if (flags & metaPageFlag) return "meta";
  if (flags & freelistPageFlag) return "freelist";
  return fmt::format("unknown<{:02x}>", flags);
}

void PageRef::badElement(const char* kind, const char* data, uint16_t i, Bad what) const {
  switch (what) {
    case Bad::kElement:
      internal::ThrowCorrupt(fmt::format("page {}: {} element {} outside the page", id(), kind, i));
    case Bad::kData:
      internal::ThrowCorrupt(fmt::format("page {}: {} element {} {} outside the page", id(), kind, i, data));
    case Bad::kEmptyKey:
      break;
  }
  internal::ThrowCorrupt(fmt::format("page {}: zero-length key at element {}", id(), i));
}

size_t PageRef::UsedBytes() const {
  const uint16_t n = count();
  // With no elements, n - 1 would turn into index 65535.
  if (n == 0) return pageHeaderSize;
  if (IsLeaf()) {
    // Relies on data being stored in element order. A lone element at byte 16 with pos 16, a
    // 3-byte key and a 2-byte value ends at 16 + 16 + 3 + 2 = 37.
    LeafElement e = Leaf(n - 1);
    return static_cast<size_t>(reinterpret_cast<const uint8_t*>(e.value.data()) + e.value.size() - data_);
  }
  BranchElement e = Branch(n - 1);
  return static_cast<size_t>(reinterpret_cast<const uint8_t*>(e.key.data()) + e.key.size() - data_);
}

Meta Meta::Decode(const uint8_t* r) {
  Meta m;
  m.magic = Get32(r);
  m.version = Get32(r + 4);
  m.pageSize = Get32(r + 8);
  m.flags = Get32(r + 12);
  m.root = BucketRecord::Decode(r + 16);
  m.freelist = Get64(r + 32);
  m.pgid = Get64(r + 40);
  m.txid = Get64(r + 48);
  m.checksum = Get64(r + 56);
  return m;
}

void Meta::Encode(uint8_t* r) const {
  Put32(r, magic);
  Put32(r + 4, version);
  Put32(r + 8, pageSize);
  Put32(r + 12, flags);
  root.Encode(r + 16);
  Put64(r + 32, freelist);
  Put64(r + 40, pgid);
  Put64(r + 48, txid);
  Put64(r + 56, checksum);
}

uint64_t Fnv1a64(const uint8_t* data, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// The checksum field starts at byte 56, just past the hashed bytes, so the sum is the same
// whatever the field holds.
uint64_t Meta::Sum64() const {
  uint8_t buf[metaRecordSize];
  Encode(buf);
  return Fnv1a64(buf, metaChecksummedSize);
}

Status Meta::Validate() const {
  if (magic != kMagic) return merrors::Fail(ErrInvalid);
  if (version != kVersion) return merrors::Fail(ErrVersionMismatch);
  if (checksum != 0 && checksum != Sum64()) return merrors::Fail(ErrChecksum);
  return {};
}

void Meta::Write(uint8_t* page) {
  // The mark is exclusive: with pgid 4, root 3 passes and root 4 aborts.
  if (root.root >= pgid) {
    Panic(fmt::format("root bucket pgid ({}) above high water mark ({})", root.root, pgid));
  }
  if (freelist >= pgid && freelist != pgidNoFreelist) {
    Panic(fmt::format("freelist pgid ({}) above high water mark ({})", freelist, pgid));
  }
  SetPageId(page, txid % 2);
  SetPageFlags(page, Get16(page + 8) | metaPageFlag);
  // Must follow the last change to the other fields and precede Encode, which stores the checksum
  // as it stands.
  checksum = Sum64();
  Encode(page + pageHeaderSize);
}

std::vector<Pgid> Merge(const std::vector<Pgid>& a, const std::vector<Pgid>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::vector<Pgid> out(a.size() + b.size());
  MergePgids(out.data(), out.size(), a.data(), a.size(), b.data(), b.size());
  return out;
}

void MergePgids(Pgid* dst, size_t dst_len, const Pgid* a, size_t a_len, const Pgid* b, size_t b_len) {
  if (dst_len < a_len + b_len) {
    Panic(fmt::format("mergepgids bad len {} < {} + {}", dst_len, a_len, b_len));
  }
  if (a_len == 0) {
    std::copy(b, b + b_len, dst);
    return;
  }
  if (b_len == 0) {
    std::copy(a, a + a_len, dst);
    return;
  }
  const Pgid* lead = a;
  size_t lead_len = a_len;
  const Pgid* follow = b;
  size_t follow_len = b_len;
  if (b[0] < a[0]) {
    std::swap(lead, follow);
    std::swap(lead_len, follow_len);
  }
  Pgid* out = dst;
  // The lead list's first id is never above the follow list's, so each round copies at least one
  // id. For {1,2,9,10} and {3,4,11} the rounds copy 1,2, then 3,4, then 9,10; the loop breaks and
  // the final copy adds 11.
  while (lead_len > 0) {
    // Leading ids of lead that are <= follow's first id.
    size_t n = static_cast<size_t>(std::upper_bound(lead, lead + lead_len, follow[0]) - lead);
    out = std::copy(lead, lead + n, out);
    if (n >= lead_len) break;
    const Pgid* rest = lead + n;
    size_t rest_len = lead_len - n;
    lead = follow;
    lead_len = follow_len;
    follow = rest;
    follow_len = rest_len;
  }
  std::copy(follow, follow + follow_len, out);
}

std::vector<uint8_t> NewFileImage(uint32_t page_size) {
  std::vector<uint8_t> buf(size_t{page_size} * 4, 0);
  for (Pgid i = 0; i < 2; ++i) {
    uint8_t* p = buf.data() + i * page_size;
    SetPageId(p, i);
    SetPageFlags(p, metaPageFlag);
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.pageSize = page_size;
    m.freelist = 2;
    m.root = BucketRecord{3, 0};
    // Pages 0 to 3 are taken, so 4 is the first id past the end.
    m.pgid = 4;
    m.txid = i;
    m.checksum = m.Sum64();
    m.Encode(p + pageHeaderSize);
  }
  uint8_t* fl = buf.data() + 2 * size_t{page_size};
  SetPageId(fl, 2);
  SetPageFlags(fl, freelistPageFlag);
  uint8_t* leaf = buf.data() + 3 * size_t{page_size};
  SetPageId(leaf, 3);
  SetPageFlags(leaf, leafPageFlag);
  return buf;
}

}  // namespace spedra::cairn
