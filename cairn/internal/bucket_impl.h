// BucketImpl: the state of a bucket (cairn/bucket.h) and the engine's
// operations on its tree.
//
// The public Bucket's methods forward to the methods of the same names
// here; the engine holds BucketImpl pointers and calls them directly.
//
// Engine-internal. Thread-safety: that of Bucket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cairn/bucket.h"
#include "cairn/internal/cursor_impl.h"
#include "cairn/internal/page.h"

namespace spedra::cairn {

class Node;
class TxImpl;

class BucketImpl : public Bucket {
 public:
  explicit BucketImpl(TxImpl* tx) : tx_(tx) {}

  TxImpl* Tx() const { return tx_; }
  Pgid Root() const { return bucket_.root; }
  bool Writable() const;

  cairn::Cursor Cursor();

  // The nested bucket under name, or nullptr (missing, a plain key, or a
  // damaged file: see Tx::Err).
  BucketImpl* Nested(std::string_view name);
  // ErrTxClosed, ErrTxNotWritable, ErrBucketNameRequired, ErrBucketExists,
  // ErrIncompatibleValue (name holds a plain value).
  Result<BucketImpl*> CreateBucket(std::string_view key);
  Result<BucketImpl*> CreateBucketIfNotExists(std::string_view key);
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

 private:
  friend class CursorImpl;
  friend class Node;
  friend class TxImpl;
  friend class DBImpl;

  bool closed() const;
  BucketImpl* openBucket(std::string_view value);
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
  TxImpl* tx_;
  std::map<std::string, BucketImpl*, std::less<>> buckets_;
  PageRef page_;  // the inline page, for an inline bucket
  Node* rootNode_ = nullptr;
  std::unordered_map<Pgid, Node*> nodes_;
};

}  // namespace spedra::cairn
