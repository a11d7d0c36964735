/*
 * Builds database pages as little-endian byte strings and copies them into one flat buffer, where
 * page n starts at n * page_size_. The Append helpers grow a string, Header and MetaRecord form
 * the fixed parts, and the Put methods place the result through PutBytes, which checks the image's
 * end. A write replaces just the bytes it covers, so the tail of an earlier, longer page stays.
 */
#include "tests/cairncheck/image.h"

#include <stdexcept>

namespace spedra::cairncheck {
namespace {

// Shifting puts the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Append16(std::string* b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b->push_back(static_cast<char>(v >> (8 * i)));
}
void Append32(std::string* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<char>(v >> (8 * i)));
}
void Append64(std::string* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<char>(v >> (8 * i)));
}

// Gives 8 + 2 + 2 + 4 = 16 bytes. The element offsets below count from kPageHeaderSize, so the two
// must agree.
std::string Header(uint64_t id, uint16_t flags, uint16_t count, uint32_t overflow) {
  std::string h;
  Append64(&h, id);
  Append16(&h, flags);
  Append16(&h, count);
  Append32(&h, overflow);
  return h;
}

// The checksum comes last, so the form without it is the exact 56-byte prefix of the 64-byte
// record, and that prefix is what PutMeta sums.
std::string MetaRecord(const Meta& m, bool with_checksum_field) {
  std::string r;
  Append32(&r, m.magic);
  Append32(&r, m.version);
  Append32(&r, m.page_size);
  Append32(&r, m.flags);
  Append64(&r, m.root);
  Append64(&r, m.sequence);
  Append64(&r, m.freelist);
  Append64(&r, m.pgid);
  Append64(&r, m.txid);
  if (with_checksum_field) Append64(&r, m.checksum);
  return r;
}

}  // namespace

Image::Image(uint32_t page_size, uint64_t pages) : page_size_(page_size), bytes_(page_size * pages, '\0') {}

Image Image::NewFile(uint32_t page_size) {
  Image img(page_size, 4);
  // Root 3, free list 2 and pgid 4, one past the last page in use; the ids must match the pages
  // written below.
  img.PutMeta(0, img.NewMeta(3, 2, 4, 0));
  img.PutMeta(1, img.NewMeta(3, 2, 4, 1));
  img.PutFreelist(2, {});
  img.PutLeaf(3, {});
  return img;
}

// Changes the buffer alone: the pgid in the metas stays as it was written.
void Image::Resize(uint64_t pages) { bytes_.resize(pages * page_size_, '\0'); }

Meta Image::NewMeta(uint64_t root, uint64_t freelist, uint64_t pgid, uint64_t txid) const {
  Meta m;
  m.magic = kMagic;
  m.version = kVersion;
  m.page_size = page_size_;
  m.root = root;
  m.freelist = freelist;
  m.pgid = pgid;
  m.txid = txid;
  return m;
}

void Image::PutMeta(int index, Meta meta, bool keep_checksum) {
  // The sum is taken over the fields as passed, so a damaged field still gets a matching checksum
  // unless keep_checksum is set. meta is a copy; the caller's record is untouched.
  if (!keep_checksum) meta.checksum = Sum64(MetaRecord(meta, false));
  uint64_t base = static_cast<uint64_t>(index) * page_size_;
  PutBytes(base, Header(index, kMetaFlag, 0, 0));
  PutBytes(base + kMetaOffset, MetaRecord(meta, true));
}

Meta Image::GetMeta(int index) const {
  return *ReadMeta(bytes_, static_cast<uint64_t>(index) * page_size_ + kMetaOffset);
}

// id chooses the place and header_id is what gets written there, so the two can differ. The page's
// body is kept.
void Image::PutHeader(uint64_t id, uint64_t header_id, uint16_t flags, uint16_t count, uint32_t overflow) {
  PutBytes(id * page_size_, Header(header_id, flags, count, overflow));
}

std::string Image::LeafPage(const std::vector<LeafItem>& items) {
  std::string elements, data;
  size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    uint64_t element_at = kPageHeaderSize + kElementSize * i;
    uint64_t data_at = kPageHeaderSize + kElementSize * n + data.size();
    Append32(&elements, items[i].flags);
    // Offsets count from the element itself, not from the page. With two items a=xy and b=z and
    // 16-byte elements, the first stores 32 and the second 16 + 3 = 19.
    Append32(&elements, static_cast<uint32_t>(data_at - element_at));
    Append32(&elements, static_cast<uint32_t>(items[i].key.size()));
    Append32(&elements, static_cast<uint32_t>(items[i].value.size()));
    data += items[i].key;
    data += items[i].value;
  }
  return Header(0, kLeafFlag, static_cast<uint16_t>(n), 0) + elements + data;
}

void Image::PutLeaf(uint64_t id, const std::vector<LeafItem>& items, uint32_t overflow) {
  std::string page = LeafPage(items);
  // 1ull makes the sum 64-bit, so a huge overflow cannot wrap to 0. PutBytes would let a page run
  // into its neighbour; this check stops it before anything is written.
  if (page.size() > (overflow + 1ull) * page_size_) throw std::length_error("leaf too big");
  PutBytes(id * page_size_, page);
  // LeafPage wrote id 0 and overflow 0; this replaces that header with the real one.
  PutHeader(id, id, kLeafFlag, static_cast<uint16_t>(items.size()), overflow);
}

void Image::PutBranch(uint64_t id, const std::vector<BranchItem>& items, uint32_t overflow) {
  std::string elements, data;
  size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    uint64_t element_at = kPageHeaderSize + kElementSize * i;
    uint64_t data_at = kPageHeaderSize + kElementSize * n + data.size();
    // A branch element is offset, key size and child, 4 + 4 + 8 bytes, and the data area holds
    // keys alone.
    Append32(&elements, static_cast<uint32_t>(data_at - element_at));
    Append32(&elements, static_cast<uint32_t>(items[i].key.size()));
    Append64(&elements, items[i].child);
    data += items[i].key;
  }
  std::string page = Header(id, kBranchFlag, static_cast<uint16_t>(n), overflow) + elements + data;
  if (page.size() > (overflow + 1ull) * page_size_) throw std::length_error("branch too big");
  PutBytes(id * page_size_, page);
}

void Image::PutFreelist(uint64_t id, const std::vector<uint64_t>& ids, uint32_t overflow) {
  std::string page;
  // 0xFFFF in the header marks a count held in the first 8 bytes of the body, so exactly 65535 ids
  // need this form too. They take 16 + 8 + 65535 * 8 = 524304 bytes, which at 4096 per page needs
  // an overflow of at least 128.
  if (ids.size() >= 0xFFFF) {
    page = Header(id, kFreelistFlag, 0xFFFF, overflow);
    Append64(&page, ids.size());
  } else {
    page = Header(id, kFreelistFlag, static_cast<uint16_t>(ids.size()), overflow);
  }
  for (uint64_t v : ids) Append64(&page, v);
  if (page.size() > (overflow + 1ull) * page_size_) throw std::length_error("free list too big");
  PutBytes(id * page_size_, page);
}

std::string Image::BucketRecord(uint64_t root, uint64_t sequence) {
  std::string r;
  Append64(&r, root);
  Append64(&r, sequence);
  return r;
}

std::string Image::InlineBucket(uint64_t sequence, const std::vector<LeafItem>& items) {
  // Root 0 goes with a leaf page that follows the record directly. Its offsets are relative to its
  // elements, so it reads the same at any position within a value.
  return BucketRecord(0, sequence) + LeafPage(items);
}

void Image::Put16(uint64_t offset, uint16_t v) {
  std::string b;
  Append16(&b, v);
  PutBytes(offset, b);
}
void Image::Put32(uint64_t offset, uint32_t v) {
  std::string b;
  Append32(&b, v);
  PutBytes(offset, b);
}
void Image::Put64(uint64_t offset, uint64_t v) {
  std::string b;
  Append64(&b, v);
  PutBytes(offset, b);
}

void Image::PutBytes(uint64_t offset, const std::string& b) {
  // Without this check replace would cut the replaced range at the end, insert all of b and so
  // lengthen the image.
  if (offset + b.size() > bytes_.size()) throw std::out_of_range("write past the image");
  bytes_.replace(offset, b.size(), b);
}

}  // namespace spedra::cairncheck
