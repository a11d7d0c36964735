// CursorImpl: the state and walk of a cursor (cairn/cursor.h).
//
// The engine walks its own trees with CursorImpl values directly (a
// lookup allocates nothing); the public Cursor owns one on the heap.
//
// Engine-internal. Thread-safety: that of Cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cairn/cursor.h"
#include "cairn/internal/node.h"
#include "cairn/internal/page.h"

namespace spedra::cairn {

class BucketImpl;
class Node;
class TxImpl;

class CursorImpl {
 public:
  explicit CursorImpl(BucketImpl* b);

  BucketImpl* Bucket() const { return bucket_; }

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
  friend class BucketImpl;
  friend class TxImpl;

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

  BucketImpl* bucket_;
  Path stack_;
  // Read transactions: the pair the last movement returned (see Guard).
  std::optional<KVF> last_;
  std::optional<Error> err_;
};

}  // namespace spedra::cairn
