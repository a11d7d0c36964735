// Cursor: walks the key/value pairs of one bucket in ascending key order.
//
// Results are Pair values: `key` is empty (nullopt) when there is no pair
// (empty bucket, past the last or before the first pair); `value` is nullopt
// when the pair names a nested bucket. Keys and values are views into the
// database's memory, valid until the transaction ends; copy what must
// outlive it.
//
// A cursor positioned by Seek past the last key stays past the end, so a
// following Prev returns the last pair. Leaves emptied by deletes in the
// current write transaction are skipped in both directions. A damaged file never crashes a walk:
// the movement returns no pair and Err() (and the transaction's Err()) hold
// the ErrCorrupt error.
//
// Thread-safety: none; a cursor belongs to its transaction's thread and is
// valid only while that transaction is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cairn/page.h"

namespace spedra::cairn {

class Bucket;
class Node;
class Tx;

struct Pair {
  std::optional<std::string_view> key;    // nullopt: no pair
  std::optional<std::string_view> value;  // nullopt: nested bucket (or no pair)
};

class Cursor {
 public:
  cairn::Bucket* Bucket() const { return bucket_; }

  Pair First();
  Pair Last();
  Pair Next();
  Pair Prev();
  // The first pair whose key is >= seek.
  Pair Seek(std::string_view seek);
  // Removes the pair at the cursor: ErrTxClosed, ErrTxNotWritable, or
  // ErrIncompatibleValue on a nested bucket. The cursor is not moved.
  Status Delete();

  // The damage met by the last movement, if any.
  const std::optional<Error>& Err() const { return err_; }

 private:
  friend class cairn::Bucket;
  friend class Tx;

  struct ElemRef {
    PageRef page;
    Node* node = nullptr;
    int64_t index = 0;
    int64_t count() const;
    bool isLeaf() const;
  };
  struct KVF {
    bool ok = false;
    std::string_view key;
    std::string_view value;
    uint32_t flags = 0;
  };

  explicit Cursor(cairn::Bucket* b);

  template <typename F>
  Pair Guard(F&& f);
  static Pair ToPair(const KVF& r);
  void checkOpen() const;
  void push(Pgid id, bool at_end);
  void pushRef(ElemRef ref);
  Pgid childPgid(const ElemRef& ref) const;

  KVF seek(std::string_view key);
  void first();
  void last();
  KVF next();
  KVF nextRaw();
  KVF prev();
  KVF prevRaw();
  void search(std::string_view key, Pgid pgid);
  void nsearch(std::string_view key);
  KVF keyValue() const;
  Node* node();

  cairn::Bucket* bucket_;
  std::vector<ElemRef> stack_;
  std::optional<Error> err_;
};

}  // namespace spedra::cairn
