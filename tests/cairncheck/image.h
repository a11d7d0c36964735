// Hand-made tracking-database images for tests.
//
// Image lays out pages byte by byte (headers, meta records, branch, leaf and
// free-list elements, inline buckets) so tests can build good files and
// damage them precisely, independently of the engine. Nothing here checks
// what it writes: a test may build any bytes it likes.
//
// An Image is a plain value; use one per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cairncheck/checker.h"

namespace spedra::cairncheck {

struct LeafItem {
  std::string key;
  std::string value;
  uint32_t flags = 0;  // kBucketLeafFlag for a nested bucket
};

struct BranchItem {
  std::string key;
  uint64_t child = 0;
};

class Image {
 public:
  // `pages` zero pages of `page_size` bytes.
  Image(uint32_t page_size, uint64_t pages);
  // The four pages of a new file: metas with txid 0 and 1, empty free list
  // on page 2, empty root leaf on page 3.
  static Image NewFile(uint32_t page_size = 4096);

  uint32_t page_size() const { return page_size_; }
  uint64_t pages() const { return bytes_.size() / page_size_; }
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }
  // Grows (with zero pages) or cuts the image to `pages` pages.
  void Resize(uint64_t pages);

  // A meta record with the format's magic, version and this page size.
  Meta NewMeta(uint64_t root, uint64_t freelist, uint64_t pgid, uint64_t txid) const;
  // Writes meta page `index`: header {index, meta flag}, then the record; the
  // checksum is computed unless `keep_checksum` (the record's own is kept).
  void PutMeta(int index, Meta meta, bool keep_checksum = false);
  // Decodes meta page `index`.
  Meta GetMeta(int index) const;

  void PutHeader(uint64_t id, uint64_t header_id, uint16_t flags, uint16_t count, uint32_t overflow);
  void PutLeaf(uint64_t id, const std::vector<LeafItem>& items, uint32_t overflow = 0);
  void PutBranch(uint64_t id, const std::vector<BranchItem>& items, uint32_t overflow = 0);
  // Uses the 0xFFFF count form when there are 65535 ids or more.
  void PutFreelist(uint64_t id, const std::vector<uint64_t>& ids, uint32_t overflow = 0);

  // Byte-level access for damage.
  void Put16(uint64_t offset, uint16_t v);
  void Put32(uint64_t offset, uint32_t v);
  void Put64(uint64_t offset, uint64_t v);
  uint64_t Offset(uint64_t page, uint64_t in_page) const { return page * page_size_ + in_page; }

  // Page images usable as values.
  static std::string LeafPage(const std::vector<LeafItem>& items);  // header id 0
  static std::string BucketRecord(uint64_t root, uint64_t sequence);
  static std::string InlineBucket(uint64_t sequence, const std::vector<LeafItem>& items);

 private:
  void PutBytes(uint64_t offset, const std::string& b);

  uint32_t page_size_;
  std::string bytes_;
};

}  // namespace spedra::cairncheck
