/*
 * Decodes a database image straight from its bytes, without the engine, into a tree of buckets and
 * a list of problems. Walker first picks the current meta page, which fixes the page size and
 * high-water mark, then reads the free list, then walks the bucket trees, and last looks for pages
 * that are neither reached nor free. That order matters: the walk compares pages with the free
 * list through shared per-page marks. Damage is recorded and the walk goes on where the bytes can
 * still be read, so one report can hold many problems. The public functions wrap a single Walker
 * run and differ in where the bytes come from and how much of the report they return.
 */
#include "tests/cairncheck/checker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pkg/cleanup/cleanup.h"
#include "pkg/merrors/error.h"

namespace spedra::cairncheck {
namespace {

// The root page is depth 0, so depth 64 is still accepted and 65 is refused.
constexpr int kMaxTreeDepth = 64;
// Together with the tree depth this would still allow thousands of stacked calls, hence the joint
// limit below.
constexpr int kMaxBucketNesting = 64;
// Bounds the recursion over pages of all nested trees together.
constexpr int kMaxActiveDepth = 1024;
// A page of this size holds the 16-byte header and the 8-byte long count behind it, so those
// fields can be read without another length check.
constexpr uint32_t kMinPageSize = 128;

// Little-endian: bytes 34 12 (hex) give 0x1234. The cast to uint8_t stops a negative char from
// spreading its sign into the upper bits. Neither this nor the wider readers check bounds; callers
// must do so first.
uint16_t Le16(std::string_view b, size_t o) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8);
}
uint32_t Le32(std::string_view b, size_t o) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[o + i]);
  return v;
}
uint64_t Le64(std::string_view b, size_t o) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[o + i]);
  return v;
}

// The first matching bit wins, so a page with both branch and leaf set is called "branch".
// WalkPage relies on the name to choose a parser and reports the extra bits separately.
std::string TypeName(uint16_t flags) {
  if (flags & kBranchFlag) return "branch";
  if (flags & kLeafFlag) return "leaf";
  if (flags & kMetaFlag) return "meta";
  if (flags & kFreelistFlag) return "freelist";
  return fmt::format("unknown<{:02x}>", flags);
}

// Bytes for a message: printable ASCII as is, the rest as \xNN, cut at 48.
std::string Show(std::string_view b) {
  std::string out = "\"";
  size_t n = std::min<size_t>(b.size(), 48);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    // Quotes and backslashes are escaped too, so a"b prints as "a\x22b" and cannot be mistaken for
    // the closing quote.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (n < b.size()) out += "...";
  out += "\"";
  return out;
}

// One decoded entry of a branch or leaf page. key and value are views into the image and are valid
// only as long as its bytes are.
struct Element {
  uint32_t flags = 0;
  std::string_view key;
  std::string_view value;
  uint64_t child = 0;  // branch elements
};

// Holds a view of the image and references to the options and the report, so all three must
// outlive it. The marks and counters are meant for a single Run.
class Walker {
 public:
  Walker(std::string_view data, const CheckOptions& options, Report& report)
      : data_(data), options_(options), report_(report) {}

  void Run();

 private:
  template <typename... Args>
  void Problem(fmt::format_string<Args...> format, Args&&... args) {
    // With max_problems at 2 the report ends up with at most three lines: two problems and the
    // closing notice, which capped_ keeps from repeating.
    if (report_.problems.size() < options_.max_problems) {
      report_.problems.push_back(fmt::format(format, std::forward<Args>(args)...));
    } else if (!capped_) {
      capped_ = true;
      report_.problems.push_back("too many problems; the rest are left out");
    }
  }

  bool ChooseMeta();
  void CheckMetaPage(int index, const Meta& meta);
  // Compares by subtraction because id + overflow could wrap for a damaged id. With 10 pages and
  // id 8, overflow 1 fits and 2 does not; the first test keeps the subtraction from going below
  // zero.
  bool InFile(uint64_t id, uint64_t overflow) const { return id < file_pages_ && overflow < file_pages_ - id; }
  // Call only after InFile has accepted the same arguments; substr throws for a start past the end
  // and silently shortens a run that is too long.
  std::string_view PageBytes(uint64_t id, uint64_t overflow) const {
    return data_.substr(id * page_size_, (overflow + 1) * page_size_);
  }
  // Marks id .. id+overflow reachable; false when the first page was
  // reached before (the caller then does not walk it again).
  bool MarkReached(uint64_t id, uint64_t overflow);
  void ReadFreelist(uint64_t id);
  void WalkTree(uint64_t root, BucketData* out, int nesting, const std::string& path);
  // Keys of the page must lie in [lo, hi); an absent bound is open. Returns the first key of the
  // page for the parent to compare, or nullopt if the page is empty or could not be read.
  // leaf_depth is shared by the whole tree and is -1 until the first leaf is met.
  std::optional<std::string_view> WalkPage(uint64_t id, int depth, std::optional<std::string_view> lo,
                                           std::optional<std::string_view> hi, BucketData* out, int nesting,
                                           const std::string& path, int* leaf_depth);
  bool ParseElements(std::string_view page, size_t count, bool leaf, const std::string& where,
                     std::vector<Element>* out);
  void TakeLeaf(const std::vector<Element>& elements, BucketData* out, int nesting, const std::string& path,
                bool allow_buckets, const std::string& where);
  void ReadInline(std::string_view value, BucketData* out, int nesting, const std::string& path);

  std::string_view data_;
  const CheckOptions& options_;
  Report& report_;
  // The root page of the bucket tree being walked.
  uint64_t tree_root_ = 0;
  bool capped_ = false;
  // WalkPage calls now on the stack, counted across nested buckets.
  int active_depth_ = 0;
  uint64_t page_size_ = 0;
  // Whole pages only; a partial page at the end of the image is not counted.
  uint64_t file_pages_ = 0;
  // The high-water mark: page ids in use must be below it.
  uint64_t hwm_ = 0;
  uint64_t tracked_ = 0;  // pages whose reachability is tracked: min(hwm, file pages)
  // Both mark arrays hold one byte per tracked page, indexed by page id.
  std::vector<uint8_t> reached_;
  std::vector<uint8_t> freed_;
};

// Called only for a meta record that passed ValidateMeta, once the file is known to hold both meta
// pages.
void Walker::CheckMetaPage(int index, const Meta& meta) {
  std::string_view page = data_.substr(index * page_size_, page_size_);
  uint64_t id = Le64(page, 0);
  uint16_t flags = Le16(page, 8);
  uint16_t count = Le16(page, 10);
  uint32_t overflow = Le32(page, 12);
  if (id != static_cast<uint64_t>(index)) Problem("meta {}: page header id {}", index, id);
  if (flags != kMetaFlag) Problem("meta {}: page flags 0x{:02x}, expected 0x04", index, flags);
  if (count != 0 || overflow != 0) {
    Problem("meta {}: page header count {} overflow {}, expected 0 and 0", index, count, overflow);
  }
  if (meta.page_size != page_size_) {
    Problem("meta {}: page size {} differs from the file's page size {}", index, meta.page_size, page_size_);
  }
  for (size_t i = kMetaOffset + kMetaRecordSize; i < page.size(); ++i) {
    if (page[i] != 0) {
      Problem("meta {}: non-zero byte at page offset {} after the meta record", index, i);
      // One message is enough for a tail full of leftover bytes.
      break;
    }
  }
}

// Page 1 can only be located once the page size is known, so meta 0 is judged first. If it is
// invalid, the size comes from the options or, failing that, from the operating system; with a
// wrong size, meta 1 is looked for in the wrong place.
bool Walker::ChooseMeta() {
  if (data_.size() < kProbeSize) {
    Problem("file is {} bytes, shorter than the {}-byte probe: invalid database", data_.size(), kProbeSize);
    return false;
  }
  Meta m[2];
  std::string err[2];
  m[0] = *ReadMeta(data_, kMetaOffset);
  err[0] = ValidateMeta(m[0], data_.substr(kMetaOffset, kMetaRecordSize));
  if (err[0].empty()) {
    page_size_ = m[0].page_size;
  } else {
    page_size_ = options_.page_size != 0 ? options_.page_size : static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  // Must come before the division below, since a meta with a matching checksum could still give a
  // page size of 0.
  if (page_size_ < kMinPageSize) {
    Problem("page size {} is smaller than {} bytes", page_size_, kMinPageSize);
    return false;
  }
  file_pages_ = data_.size() / page_size_;
  if (file_pages_ < 2) {
    Problem("file size too small: {} bytes with {}-byte pages", data_.size(), page_size_);
    return false;
  }
  m[1] = *ReadMeta(data_, page_size_ + kMetaOffset);
  err[1] = ValidateMeta(m[1], data_.substr(page_size_ + kMetaOffset, kMetaRecordSize));

  bool both_bad = !err[0].empty() && !err[1].empty();
  bool one_bad = !err[0].empty() || !err[1].empty();
  for (int i = 0; i < 2; ++i) {
    // With tolerate_bad_meta a single invalid meta passes silently, as a torn meta write leaves
    // one behind. Two invalid metas are always reported.
    if (!err[i].empty() && (both_bad || !options_.tolerate_bad_meta)) {
      Problem("meta {}: {}", i, err[i]);
    }
  }
  if (both_bad) {
    Problem("no valid meta page");
    return false;
  }
  // The higher txid wins if its record is valid. With meta 0 valid at txid 8 and meta 1 at 9
  // failing its checksum, a is 1 and current falls back to 0. Equal txids choose meta 0.
  int a = m[1].txid > m[0].txid ? 1 : 0;
  int current = err[a].empty() ? a : 1 - a;
  for (int i = 0; i < 2; ++i) {
    if (err[i].empty()) CheckMetaPage(i, m[i]);
  }
  // Two valid metas must be one commit apart, such as 8 and 9. The test is skipped when one is
  // invalid, because its txid proves nothing.
  if (!one_bad && m[1 - current].txid + 1 != m[current].txid) {
    Problem("meta {}: txid {} does not directly precede the current meta's txid {}", 1 - current, m[1 - current].txid,
            m[current].txid);
  }

  const Meta& meta = m[current];
  report_.has_meta = true;
  report_.current_meta = current;
  report_.page_size = static_cast<uint32_t>(page_size_);
  report_.txid = meta.txid;
  report_.high_water = meta.pgid;
  report_.freelist = meta.freelist;
  report_.root.root = meta.root;
  report_.root.sequence = meta.sequence;
  hwm_ = meta.pgid;
  if (hwm_ > file_pages_) {
    Problem("high-water mark {} is beyond the end of the file ({} whole pages)", hwm_, file_pages_);
  }
  // Sizing the marks by the smaller value keeps a damaged high-water mark from demanding a huge
  // allocation.
  tracked_ = std::min(hwm_, file_pages_);
  return true;
}

bool Walker::MarkReached(uint64_t id, uint64_t overflow) {
  bool first = true;
  for (uint64_t j = 0; j <= overflow; ++j) {
    uint64_t pid = id + j;
    // Pages beyond tracked_ have no mark.
    if (pid >= tracked_) break;
    if (reached_[pid]) {
      Problem("page {}: multiple references", pid);
      // A repeated overflow page is reported but does not stop the caller; only a repeated first
      // page does.
      if (j == 0) first = false;
    }
    reached_[pid] = 1;
    // Finds a conflict only because Run reads the free list before it walks the trees.
    if (freed_[pid]) Problem("page {}: reachable freed", pid);
  }
  return first;
}

void Walker::ReadFreelist(uint64_t id) {
  if (id < 2 || id >= hwm_) {
    Problem("free-list page {} out of bounds: {}", id, hwm_);
    return;
  }
  if (!InFile(id, 0)) {
    Problem("free-list page {} is beyond the end of the file", id);
    return;
  }
  std::string_view head = PageBytes(id, 0);
  uint64_t hid = Le64(head, 0);
  uint16_t flags = Le16(head, 8);
  uint16_t count = Le16(head, 10);
  uint32_t overflow = Le32(head, 12);
  if (hid != id) Problem("page {}: header id {}", id, hid);
  if (flags != kFreelistFlag) {
    Problem("page {}: free-list page has type {} (flags 0x{:02x})", id, TypeName(flags), flags);
    return;
  }
  // id is below hwm_ here, so the subtraction cannot wrap. With hwm_ 20 and id 18, overflow 1 fits
  // and 2 is refused.
  if (overflow >= hwm_ - id) {
    Problem("page {}: overflow {} runs past the high-water mark {}", id, overflow, hwm_);
    return;
  }
  if (!InFile(id, overflow)) {
    Problem("page {}: overflow {} runs past the end of the file", id, overflow);
    return;
  }
  std::string_view page = PageBytes(id, overflow);
  uint64_t n = count;
  size_t start = kPageHeaderSize;
  // The header count has 16 bits. The value 0xFFFF means that the real count follows as a 64-bit
  // number at offset 16 and the ids start at 24.
  if (count == 0xFFFF) {
    n = Le64(page, 16);
    start = 24;
    if (n < 0xFFFF) Problem("page {}: {} free ids written with the 0xFFFF count form", id, n);
  }
  // Dividing the space avoids the overflow that n * 8 could have with a damaged count, and the
  // test comes before reserve so that n is bounded by the page. A single 4096-byte page has room
  // for (4096 - 16) / 8 = 510 ids.
  if (n > (page.size() - start) / 8) {
    Problem("page {}: {} free ids do not fit in {} bytes", id, n, page.size());
    return;
  }
  report_.free_ids = n;
  report_.free_list.reserve(n);
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t fid = Le64(page, start + 8 * i);
    report_.free_list.push_back(fid);
    // Equal neighbours pass this test; the freed_ mark below catches duplicates.
    if (i > 0 && fid < prev) Problem("page {}: free ids not ascending at index {}", id, i);
    prev = fid;
    if (fid < 2 || fid >= hwm_) {
      Problem("page {}: free id {} out of bounds: {}", id, fid, hwm_);
      continue;
    }
    if (fid >= tracked_) continue;
    if (freed_[fid]) Problem("page {}: already freed", fid);
    freed_[fid] = 1;
  }
  // The free-list page and its overflow pages are in use, not free.
  MarkReached(id, overflow);
}

// Returns false only when the element table or an element's data does not fit in the page; out is
// then incomplete and callers drop it. Other faults are recorded and the elements are still
// delivered.
bool Walker::ParseElements(std::string_view page, size_t count, bool leaf, const std::string& where,
                           std::vector<Element>* out) {
  if (count > kMaxElements) Problem("{}: {} elements, more than {}", where, count, kMaxElements);
  if (kPageHeaderSize + kElementSize * count > page.size()) {
    Problem("{}: {} elements do not fit in {} bytes", where, count, page.size());
    return false;
  }
  // Data must start right behind the element table and be packed without gaps: with two elements
  // that is 16 + 2 * 16 = 48.
  uint64_t expected = kPageHeaderSize + kElementSize * count;
  out->clear();
  out->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    size_t e = kPageHeaderSize + kElementSize * i;
    Element el;
    uint64_t pos, ksize, vsize = 0;
    // Leaf records hold flags, position, key size and value size; branch records of the same
    // length hold position, key size and the child's page id.
    if (leaf) {
      el.flags = Le32(page, e);
      pos = Le32(page, e + 4);
      ksize = Le32(page, e + 8);
      vsize = Le32(page, e + 12);
    } else {
      pos = Le32(page, e);
      ksize = Le32(page, e + 4);
      el.child = Le64(page, e + 8);
    }
    if (ksize == 0) Problem("{}: element {}: zero-length key", where, i);
    if (ksize > kMaxKeySize) Problem("{}: element {}: key of {} bytes", where, i, ksize);
    if (vsize > kMaxValueSize) Problem("{}: element {}: value of {} bytes", where, i, vsize);
    if (pos + ksize + vsize > kMaxAllocSize) {
      Problem("{}: element {}: pos {} + ksize {} + vsize {} exceeds 0x7FFFFFFF", where, i, pos, ksize, vsize);
    }
    // pos counts from the start of the element's own record, not of the page. Element 1 at offset
    // 32 with pos 21 has its data at 53, right after 5 bytes of element 0 that begin at 48.
    uint64_t begin = e + pos;
    uint64_t end = begin + ksize + vsize;
    if (end > page.size()) {
      Problem("{}: element {}: data [{}, {}) runs past the end of the page ({} bytes)", where, i, begin, end,
              page.size());
      return false;
    }
    if (begin != expected) {
      Problem("{}: element {}: data at offset {}, expected {} (packed after the previous element)", where, i, begin,
              expected);
    }
    // Follows the actual end, so one gap gives one message instead of one for each later element.
    expected = end;
    if (el.flags & ~kBucketLeafFlag) Problem("{}: element {}: flags 0x{:x}", where, i, el.flags);
    el.key = page.substr(begin, ksize);
    el.value = page.substr(begin + ksize, vsize);
    // Strictly ascending, so equal keys are reported as well.
    if (!out->empty() && !(out->back().key < el.key)) {
      Problem("{}: element {}: key {} does not follow key {}", where, i, Show(el.key), Show(out->back().key));
    }
    out->push_back(el);
  }
  return true;
}

void Walker::TakeLeaf(const std::vector<Element>& elements, BucketData* out, int nesting, const std::string& path,
                      bool allow_buckets, const std::string& where) {
  for (const Element& el : elements) {
    std::string key(el.key);
    if (!(el.flags & kBucketLeafFlag)) {
      out->values[key] = std::string(el.value);
      continue;
    }
    std::string child_path = path + "/" + Show(el.key);
    // ReadInline passes false here, which also ends the recursion at one inline level.
    if (!allow_buckets) {
      Problem("{}: inline bucket holds the nested bucket {}", where, child_path);
      continue;
    }
    if (el.value.size() < kBucketHeaderSize) {
      Problem("bucket {}: value of {} bytes is shorter than a bucket record", child_path, el.value.size());
      continue;
    }
    // The entry is created before its content is read, so a bucket whose pages turn out damaged
    // still appears in the result.
    BucketData& child = out->buckets[key];
    child.root = Le64(el.value, 0);
    child.sequence = Le64(el.value, 8);
    // Root 0 marks an inline bucket: its single leaf page is stored in the rest of the value
    // instead of in a page of the file.
    if (child.root == 0) {
      ReadInline(el.value, &child, nesting + 1, child_path);
      continue;
    }
    if (el.value.size() != kBucketHeaderSize) {
      Problem("bucket {}: record of {} bytes, expected {}", child_path, el.value.size(), kBucketHeaderSize);
    }
    if (nesting + 1 > kMaxBucketNesting) {
      Problem("bucket {}: nested deeper than {} buckets", child_path, kMaxBucketNesting);
      continue;
    }
    WalkTree(child.root, &child, nesting + 1, child_path);
  }
}

void Walker::ReadInline(std::string_view value, BucketData* out, int nesting, const std::string& path) {
  std::string where = "inline bucket " + path;
  if (value.size() < kBucketHeaderSize + kPageHeaderSize) {
    Problem("{}: value of {} bytes, shorter than {}", where, value.size(), kBucketHeaderSize + kPageHeaderSize);
    return;
  }
  std::string_view page = value.substr(kBucketHeaderSize);
  uint64_t id = Le64(page, 0);
  uint16_t flags = Le16(page, 8);
  uint16_t count = Le16(page, 10);
  uint32_t overflow = Le32(page, 12);
  if (id != 0 || overflow != 0) Problem("{}: page header id {} overflow {}", where, id, overflow);
  if (flags != kLeafFlag) {
    Problem("{}: page flags 0x{:02x}, expected a leaf", where, flags);
    return;
  }
  std::vector<Element> elements;
  if (!ParseElements(page, count, true, where, &elements)) return;
  uint64_t data = 0;
  for (const Element& el : elements) data += el.key.size() + el.value.size();
  // The value must end exactly where the last element's data ends.
  uint64_t want = kBucketHeaderSize + kPageHeaderSize + kElementSize * count + data;
  if (value.size() != want) {
    Problem("{}: value of {} bytes, expected {} for its elements", where, value.size(), want);
  }
  // The bucket record is left out of this size. One element with a 3-byte key and a 5-byte value
  // counts 16 + 16 + 8 = 40; with 4096-byte pages the limit is 1024.
  uint64_t inline_size = kPageHeaderSize + kElementSize * count + data;
  if (inline_size > page_size_ / 4) {
    Problem("{}: {} bytes, more than a quarter page ({}), is too large to be inline", where, inline_size,
            page_size_ / 4);
  }
  TakeLeaf(elements, out, nesting, path, false, where);
}

void Walker::WalkTree(uint64_t root, BucketData* out, int nesting, const std::string& path) {
  int leaf_depth = -1;
  // TakeLeaf starts nested walks in the middle of an outer one, and WalkPage files a leaf's layout
  // under tree_root_ after TakeLeaf returns. Without the restore, the outer leaf would be filed
  // under the nested bucket's root.
  const uint64_t outer = tree_root_;
  tree_root_ = root;
  WalkPage(root, 0, std::nullopt, std::nullopt, out, nesting, path, &leaf_depth);
  tree_root_ = outer;
}

std::optional<std::string_view> Walker::WalkPage(uint64_t id, int depth, std::optional<std::string_view> lo,
                                                 std::optional<std::string_view> hi, BucketData* out, int nesting,
                                                 const std::string& path, int* leaf_depth) {
  if (depth > kMaxTreeDepth || active_depth_ >= kMaxActiveDepth) {
    Problem("page {}: bucket {} is nested too deeply", id, path);
    return std::nullopt;
  }
  ++active_depth_;
  // Undoes the increment on every return path below.
  cleanup::Cleanup leave([this] { --active_depth_; });
  if (id >= hwm_) {
    Problem("page {}: out of bounds: {}", id, hwm_);
    return std::nullopt;
  }
  if (!InFile(id, 0)) {
    Problem("page {}: beyond the end of the file", id);
    return std::nullopt;
  }
  std::string_view head = PageBytes(id, 0);
  uint64_t hid = Le64(head, 0);
  uint16_t flags = Le16(head, 8);
  uint16_t count = Le16(head, 10);
  uint32_t overflow = Le32(head, 12);
  if (overflow >= hwm_ - id) {
    Problem("page {}: overflow {} runs past the high-water mark {}", id, overflow, hwm_);
    // The first page is still marked, so the final sweep in Run does not also call it unreachable.
    MarkReached(id, 0);
    return std::nullopt;
  }
  if (!InFile(id, overflow)) {
    Problem("page {}: overflow {} runs past the end of the file", id, overflow);
    MarkReached(id, 0);
    return std::nullopt;
  }
  // Stops a second visit to a page, which also ends any loop of child ids.
  if (!MarkReached(id, overflow)) return std::nullopt;
  std::string type = TypeName(flags);
  if (type != "branch" && type != "leaf") {
    Problem("page {}: invalid type: {}", id, type);
    return std::nullopt;
  }
  if (hid != id) Problem("page {}: header id {}", id, hid);
  if (flags != kBranchFlag && flags != kLeafFlag) Problem("page {}: flags 0x{:02x}", id, flags);
  bool leaf = type == "leaf";
  std::string where = fmt::format("page {} ({} of bucket {})", id, type, path.empty() ? "/" : path);
  std::vector<Element> elements;
  if (!ParseElements(PageBytes(id, overflow), count, leaf, where, &elements)) return std::nullopt;
  if (!elements.empty()) {
    if (lo && elements.front().key < *lo) {
      Problem("{}: first key {} sorts before the parent's key {}", where, Show(elements.front().key), Show(*lo));
    }
    if (hi && !(elements.back().key < *hi)) {
      Problem("{}: last key {} does not sort before the next sibling's key {}", where, Show(elements.back().key),
              Show(*hi));
    }
  }
  if (leaf) {
    // The first leaf reached sets the depth that the other leaves of this tree must share.
    if (*leaf_depth < 0) {
      *leaf_depth = depth;
    } else if (*leaf_depth != depth) {
      Problem("{}: leaf at depth {}, other leaves of the bucket at depth {}", where, depth, *leaf_depth);
    }
    TakeLeaf(elements, out, nesting, path, true, where);
    LeafLayout layout;
    layout.page = id;
    if (!elements.empty()) layout.first_key = std::string(elements.front().key);
    for (const Element& el : elements) layout.element_sizes.push_back(kElementSize + el.key.size() + el.value.size());
    report_.leaves[tree_root_].push_back(std::move(layout));
  } else {
    if (elements.empty()) Problem("{}: branch page without elements", where);
    for (size_t i = 0; i < elements.size(); ++i) {
      // A child's upper bound is the next element's key; the last child inherits the bound of this
      // page. Keys a, m, t under hi z give [a, m), [m, t) and [t, z).
      std::optional<std::string_view> child_hi = i + 1 < elements.size() ? std::optional(elements[i + 1].key) : hi;
      auto first = WalkPage(elements[i].child, depth + 1, elements[i].key, child_hi, out, nesting, path, leaf_depth);
      // A child without a first key leaves nothing to compare.
      if (first && *first != elements[i].key) {
        Problem("{}: element {} key {} differs from the first key {} of its child page {}", where, i,
                Show(elements[i].key), Show(*first), elements[i].child);
      }
    }
  }
  if (elements.empty()) return std::nullopt;
  return elements.front().key;
}

void Walker::Run() {
  if (!ChooseMeta()) return;
  reached_.assign(tracked_, 0);
  freed_.assign(tracked_, 0);
  // The two meta pages count as reached from the start, so a child id of 0 or 1 is reported as a
  // second reference.
  for (uint64_t i = 0; i < 2 && i < tracked_; ++i) reached_[i] = 1;
  uint64_t root = report_.root.root;
  if (root < 2) Problem("root bucket page {} is a meta page", root);
  if (root >= hwm_) Problem("root bucket pgid ({}) above high water mark ({})", root, hwm_);
  uint64_t freelist = report_.freelist;
  if (freelist != kNoFreelist) ReadFreelist(freelist);
  if (root >= 2 && root < hwm_) WalkTree(root, &report_.root, 0, "");
  if (freelist == kNoFreelist) return;  // the free pages are whatever is unreachable
  // Pages below a subtree that could not be walked show up here too, so a single damaged branch
  // can cause many of these messages.
  for (uint64_t id = 2; id < tracked_; ++id) {
    if (!reached_[id] && !freed_[id]) Problem("page {}: unreachable unfreed", id);
  }
}

void DescribeInto(const BucketData& b, const std::string& path, std::string* out) {
  *out += fmt::format("{}/ (sequence {})\n", path, b.sequence);
  // Show cuts at 48 bytes, so two buckets that differ only further into a long value print the
  // same text.
  for (const auto& [k, v] : b.values) *out += fmt::format("{}/{} = {}\n", path, Show(k), Show(v));
  for (const auto& [k, child] : b.buckets) DescribeInto(child, path + "/" + Show(k), out);
}

}  // namespace

// Bytes taken by the page header, element records, keys and values: elements of 40 and 60 bytes
// give 16 + 100 = 116.
size_t LeafLayout::Used() const {
  size_t used = kPageHeaderSize;
  for (size_t e : element_sizes) used += e;
  return used;
}

// 64-bit FNV-1a: XOR comes before the multiplication, and swapping them would give different sums.
// Empty input returns the starting value.
uint64_t Sum64(std::string_view bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

std::optional<Meta> ReadMeta(std::string_view bytes, size_t offset) {
  // Testing offset first keeps the subtraction from wrapping. The fields are only decoded here;
  // judging them is left to ValidateMeta.
  if (offset > bytes.size() || bytes.size() - offset < kMetaRecordSize) return std::nullopt;
  Meta m;
  m.magic = Le32(bytes, offset);
  m.version = Le32(bytes, offset + 4);
  m.page_size = Le32(bytes, offset + 8);
  m.flags = Le32(bytes, offset + 12);
  m.root = Le64(bytes, offset + 16);
  m.sequence = Le64(bytes, offset + 24);
  m.freelist = Le64(bytes, offset + 32);
  m.pgid = Le64(bytes, offset + 40);
  m.txid = Le64(bytes, offset + 48);
  m.checksum = Le64(bytes, offset + 56);
  return m;
}

// Returns an empty string for a valid record. record_bytes must start at the record itself; the
// sum covers its first kMetaChecksummed bytes, and a stored checksum of 0 is not compared.
std::string ValidateMeta(const Meta& meta, std::string_view record_bytes) {
  if (meta.magic != kMagic) return "invalid database";
  if (meta.version != kVersion) return "version mismatch";
  if (meta.checksum != 0 &&
      (record_bytes.size() < kMetaChecksummed || meta.checksum != Sum64(record_bytes.substr(0, kMetaChecksummed)))) {
    return "checksum error";
  }
  return "";
}

bool BucketData::operator==(const BucketData& other) const {
  // root is left out on purpose of this comparison: a model has no page numbers, so only sequence
  // and content count, recursively through the nested buckets.
  return sequence == other.sequence && values == other.values && buckets == other.buckets;
}

// Keys and values are copied into the report, so it stays usable after bytes is gone.
Report Inspect(std::string_view bytes, const CheckOptions& options) {
  Report report;
  Walker(bytes, options, report).Run();
  return report;
}

// A file that cannot be opened or read yields a report with that one problem and no meta, not an
// exception.
Report InspectFile(const std::string& path, const CheckOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Report report;
    report.problems.push_back(fmt::format("read {}: {}", path, merrors::ErrnoText(errno)));
    return report;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this test a read error would look like a shorter file.
  if (in.bad()) {
    Report report;
    report.problems.push_back(fmt::format("read {}: read error", path));
    return report;
  }
  return Inspect(bytes, options);
}

std::vector<std::string> CheckBytes(std::string_view bytes, const CheckOptions& options) {
  return Inspect(bytes, options).problems;
}

std::vector<std::string> CheckFile(const std::string& path, const CheckOptions& options) {
  return InspectFile(path, options).problems;
}

std::string Describe(const BucketData& bucket) {
  std::string out;
  DescribeInto(bucket, "", &out);
  return out;
}

}  // namespace spedra::cairncheck
