// Bucket: a named, ordered key/value space stored as one B+tree.
//
// Buckets nest: a key of a bucket may name a nested bucket instead of
// holding a value (Nested, CreateBucket, DeleteBucket). A small bucket
// without nested buckets is stored inline, inside its parent's value.
//
// Bucket* handles come from Tx::Bucket / Tx::CreateBucket[IfNotExists] and
// Bucket::Nested / CreateBucket[IfNotExists] (Nested is the nested-bucket
// lookup; C++ cannot name a member after its class); the transaction owns
// them and they stay valid until the Tx object is destroyed. Changing
// operations on a closed transaction return ErrTxClosed; Get and cursor
// movements on a closed transaction abort (a use-after-end bug). Get returns
// a view valid until the transaction ends. Put copies key and value into
// transaction-owned memory, so the caller's buffers may change right after
// the call.
//
// A damaged file never crashes a read: Get and Nested then return nullopt /
// nullptr and Tx::Err() holds the ErrCorrupt error; the changing operations
// return it.
//
// Limits: keys 1 .. MaxKeySize (32768) bytes, values up to MaxValueSize
// (0x7FFFFFFE) bytes.
//
// Thread-safety: none; a bucket belongs to its transaction's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "cairn/cursor.h"
#include "cairn/errors.h"

namespace spedra::cairn {

class Tx;

inline constexpr size_t MaxKeySize = 32768;
inline constexpr size_t MaxValueSize = 0x7FFFFFFE;

struct BucketStats {
  int64_t BranchPageN = 0;
  int64_t BranchOverflowN = 0;
  int64_t LeafPageN = 0;
  int64_t LeafOverflowN = 0;
  int64_t KeyN = 0;
  int64_t Depth = 0;
  int64_t BranchAlloc = 0;
  int64_t BranchInuse = 0;
  int64_t LeafAlloc = 0;
  int64_t LeafInuse = 0;
  int64_t BucketN = 0;
  int64_t InlineBucketN = 0;
  int64_t InlineBucketInuse = 0;

  // Field-wise sum, except Depth, which becomes the larger of the two.
  void Add(const BucketStats& other);
};

// fn(key, value): value is nullopt for a key that names a nested bucket.
using ForEachFunc = std::function<Status(std::string_view key, std::optional<std::string_view> value)>;

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  cairn::Tx* Tx() const;
  // Page id of the root page; 0 for an inline bucket.
  uint64_t Root() const;
  bool Writable() const;

  cairn::Cursor Cursor();

  // The nested bucket under name, or nullptr (missing, a plain key, or a
  // damaged file: see Tx::Err).
  Bucket* Nested(std::string_view name);
  // ErrTxClosed, ErrTxNotWritable, ErrBucketNameRequired, ErrBucketExists,
  // ErrIncompatibleValue (name holds a plain value).
  Result<Bucket*> CreateBucket(std::string_view key);
  Result<Bucket*> CreateBucketIfNotExists(std::string_view key);
  // Deletes the bucket and everything nested in it: ErrTxClosed,
  // ErrTxNotWritable, ErrBucketNotFound, ErrIncompatibleValue.
  Status DeleteBucket(std::string_view key);

  // The value of key; nullopt when absent or a nested bucket.
  std::optional<std::string_view> Get(std::string_view key);
  // ErrTxClosed, ErrTxNotWritable, ErrKeyRequired, ErrKeyTooLarge,
  // ErrValueTooLarge, ErrIncompatibleValue (key names a nested bucket).
  Status Put(std::string_view key, std::string_view value);
  // Deleting an absent key succeeds; ErrIncompatibleValue on a nested bucket.
  Status Delete(std::string_view key);

  uint64_t Sequence() const;
  Status SetSequence(uint64_t v);
  Result<uint64_t> NextSequence();

  // Calls fn for every pair in key order; fn's first error ends the walk
  // and is returned.
  Status ForEach(const ForEachFunc& fn);

  BucketStats Stats();

  // Share of a page up to which a commit fills a node before splitting it
  // (clamped to 0.1 .. 1.0). Not persisted.
  double FillPercent = 0.5;

 protected:
  // Only the engine makes and destroys buckets (BucketImpl).
  Bucket() = default;
  ~Bucket() = default;
};

}  // namespace spedra::cairn
