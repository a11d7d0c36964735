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

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cairn/cursor.h"
#include "cairn/page.h"

namespace spedra::cairn {

class Node;
class Tx;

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
  cairn::Tx* Tx() const { return tx_; }
  // Page id of the root page; 0 for an inline bucket.
  Pgid Root() const { return bucket_.root; }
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

  uint64_t Sequence() const { return bucket_.sequence; }
  Status SetSequence(uint64_t v);
  Result<uint64_t> NextSequence();

  // Calls fn for every pair in key order; fn's first error ends the walk
  // and is returned.
  Status ForEach(const ForEachFunc& fn);

  BucketStats Stats();

  // Share of a page up to which a commit fills a node before splitting it
  // (clamped to 0.1 .. 1.0). Not persisted.
  double FillPercent = 0.5;

 private:
  friend class cairn::Cursor;
  friend class Node;
  friend class cairn::Tx;
  friend class DB;

  explicit Bucket(cairn::Tx* tx) : tx_(tx) {}

  bool closed() const;
  Bucket* openBucket(std::string_view value);
  Node* node(Pgid pgid, Node* parent);
  std::pair<PageRef, Node*> pageNode(Pgid id);
  void forEachPage(const std::function<void(const PageRef&, int)>& fn, std::unordered_map<Pgid, bool>& seen);
  void forEachPageNode(const std::function<void(const PageRef&, Node*, int)>& fn);
  void forEachPageNodeAt(Pgid pgid, int depth, const std::function<void(const PageRef&, Node*, int)>& fn,
                         std::unordered_map<Pgid, bool>& seen);
  void rebalance();
  Status spill();
  bool inlineable() const;
  size_t maxInlineBucketSize() const;
  std::string write() const;
  void free();
  void dereference();
  BucketStats statsLocked(std::unordered_map<Pgid, bool>& seen);

  BucketRecord bucket_;
  cairn::Tx* tx_;
  std::map<std::string, Bucket*, std::less<>> buckets_;
  PageRef page_;  // the inline page, for an inline bucket
  Node* rootNode_ = nullptr;
  std::unordered_map<Pgid, Node*> nodes_;
};

}  // namespace spedra::cairn
