// An independent checker of tracking-database files.
//
// CheckFile and CheckBytes read a database image the way a reader of the
// file format would, without using the engine: they pick the current meta
// page, walk every bucket tree from it, read the free-list page and check
// every page, element and free-list rule of the format, plus reachability
// (every page below the high-water mark is reachable exactly once or free,
// never both). They return one line of text per problem; an empty list means
// the file is sound. Inspect also returns what the file holds (buckets, keys
// and values of the current state), so tests can compare a file's contents
// with what they expect without trusting the engine's own read path.
//
// The checker never trusts the input: every offset and length is bounds
// checked, recursion is depth-limited, and no allocation is sized by a value
// read from the file beyond the file's own size. It is safe on arbitrary
// bytes.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spedra::cairncheck {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint64_t kNoFreelist = 0xFFFFFFFFFFFFFFFFull;
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaOffset = 16;  // the meta record inside a meta page
inline constexpr size_t kMetaRecordSize = 64;
inline constexpr size_t kMetaChecksummed = 56;  // record bytes under the checksum
inline constexpr uint16_t kBranchFlag = 0x01;
inline constexpr uint16_t kLeafFlag = 0x02;
inline constexpr uint16_t kMetaFlag = 0x04;
inline constexpr uint16_t kFreelistFlag = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;
inline constexpr uint32_t kMaxKeySize = 32768;
inline constexpr uint32_t kMaxValueSize = 2147483646;
inline constexpr uint64_t kMaxAllocSize = 0x7FFFFFFF;
inline constexpr uint32_t kMaxElements = 0xFFFE;
inline constexpr size_t kProbeSize = 4096;

// FNV-1a 64 over the given bytes (the meta checksum covers record bytes
// 0 .. 55).
uint64_t Sum64(std::string_view bytes);

// The 64-byte meta record, decoded.
struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  uint64_t freelist = 0;
  uint64_t pgid = 0;  // high-water mark
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

// Decodes the record at `offset`; none when it does not fit in `bytes`.
std::optional<Meta> ReadMeta(std::string_view bytes, size_t offset);
// "" when the record is valid, else "invalid database", "version mismatch"
// or "checksum error" (checked in that order; a stored checksum of 0 passes).
std::string ValidateMeta(const Meta& meta, std::string_view record_bytes);

// What a bucket holds in the state that the current meta page describes.
struct BucketData {
  uint64_t root = 0;  // 0 for an inline bucket
  uint64_t sequence = 0;
  std::map<std::string, std::string> values;
  std::map<std::string, BucketData> buckets;

  bool operator==(const BucketData& other) const;
};

struct CheckOptions {
  // The page size assumed when meta 0 does not validate (the engine then
  // keeps its configured page size); 0 = the operating system's page size.
  uint32_t page_size = 0;
  // Accept one invalid meta page, as a torn meta write after a power loss
  // leaves it; the other must then be valid and is the one used.
  bool tolerate_bad_meta = false;
  // Stop collecting after this many problems (a last line says so).
  size_t max_problems = 200;
};

// One leaf page of a bucket's tree: its id and the size of each element
// (16 + key length + value length), in key order.
struct LeafLayout {
  uint64_t page = 0;
  std::string first_key;
  std::vector<size_t> element_sizes;
  // 16 for the page header plus the elements.
  size_t Used() const;
};

struct Report {
  std::vector<std::string> problems;
  // Set when a current meta page was found; the fields below are then filled.
  bool has_meta = false;
  int current_meta = -1;  // 0 or 1
  uint32_t page_size = 0;
  uint64_t txid = 0;
  uint64_t high_water = 0;
  uint64_t freelist = 0;
  uint64_t free_ids = 0;  // ids listed on the free-list page
  std::vector<uint64_t> free_list;
  BucketData root;  // the top-level bucket (keys are bucket names)
  // The leaf pages of every bucket with pages of its own, in key order, by
  // the bucket's root page (BucketData::root), so that tests can check how
  // the writer filled its pages.
  std::map<uint64_t, std::vector<LeafLayout>> leaves;
};

Report Inspect(std::string_view bytes, const CheckOptions& options = {});
// Reads the file and inspects it; a read failure is reported as a problem.
Report InspectFile(const std::string& path, const CheckOptions& options = {});

// The problems only; empty = sound.
std::vector<std::string> CheckBytes(std::string_view bytes, const CheckOptions& options = {});
std::vector<std::string> CheckFile(const std::string& path, const CheckOptions& options = {});

// A readable rendering of a bucket tree, for test failure messages: one
// line per value, bucket paths joined by "/", bytes outside printable ASCII
// escaped as \xNN.
std::string Describe(const BucketData& bucket);

}  // namespace spedra::cairncheck
