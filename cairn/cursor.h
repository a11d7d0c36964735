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

#include "cairn/node.h"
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
    int64_t count() const { return node != nullptr ? static_cast<int64_t>(node->inodes.size()) : page.count(); }
    bool isLeaf() const { return node != nullptr ? node->isLeaf : page.IsLeaf(); }
  };
  // The path from the root: the first levels live inside the cursor, so a
  // lookup allocates nothing; only a deeper (damaged) tree moves them to
  // the heap.
  class Path {
   public:
    static constexpr size_t kInline = 12;
    Path() = default;
    Path(const Path& o) { *this = o; }
    Path& operator=(const Path& o) {
      if (this == &o) return *this;
      clear();
      for (size_t i = 0; i < o.size_; ++i) push_back(o[i]);
      return *this;
    }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    ElemRef& operator[](size_t i) { return data()[i]; }
    const ElemRef& operator[](size_t i) const { return data()[i]; }
    ElemRef& back() { return data()[size_ - 1]; }
    const ElemRef& back() const { return data()[size_ - 1]; }
    void pop_back() { --size_; }
    // Only ever shrinks the path.
    void resize(size_t n) { size_ = n; }
    void push_back(const ElemRef& e) {
      if (size_ == kInline && heap_.empty()) heap_.assign(inline_, inline_ + kInline);
      if (!heap_.empty() || size_ > kInline) {
        if (heap_.size() <= size_) heap_.resize(size_ + 1);
        heap_[size_++] = e;
        return;
      }
      inline_[size_++] = e;
    }

   private:
    ElemRef* data() { return heap_.empty() ? inline_ : heap_.data(); }
    const ElemRef* data() const { return heap_.empty() ? inline_ : heap_.data(); }
    ElemRef inline_[kInline];
    std::vector<ElemRef> heap_;
    size_t size_ = 0;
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
  Path stack_;
  // Read transactions: the pair the last movement returned (see Guard).
  std::optional<KVF> last_;
  std::optional<Error> err_;
};

}  // namespace spedra::cairn
