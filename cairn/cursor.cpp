/*
 * Walks the tree of one bucket by keeping the path from the root down to the present element as a
 * stack of page or node references, each with an index. First, Last and Seek build a new path,
 * while Next and Prev move an index on the one at hand, so a cursor has to be placed before a step
 * gives a pair. These five run inside Guard, which turns damage met on the way into an empty pair
 * and a stored error. Delete uses the same path to reach a leaf node it can change.
 */
#include "cairn/cursor.h"

#include <fmt/format.h>

#include "cairn/internal/bucket_impl.h"
#include "cairn/internal/cursor_impl.h"
#include "cairn/internal/node.h"
#include "cairn/internal/tx_impl.h"

namespace spedra::cairn {

namespace {
// A sound tree of 2^48 pages with at least two children per branch is far
// shallower; a deeper path means a cycle in a damaged file.
constexpr size_t kMaxDepth = 128;
}  // namespace

CursorImpl::CursorImpl(BucketImpl* b) : bucket_(b) { b->tx_->stats_.CursorCount++; }

// Only CorruptError ends here; other exceptions go on to the caller and leave the path as it
// stood.
template <typename F>
Pair CursorImpl::Guard(F&& f) {
  try {
    KVF r = f();
    // In a read transaction nothing but the cursor's own movements changes
    // what it stands on, so the next step can take this pair as the one it
    // starts from instead of reading it again.
    if (!bucket_->tx_->writable_) last_ = r;
    return ToPair(r);
  } catch (const internal::CorruptError& e) {
    last_.reset();
    err_ = e.error();
    bucket_->tx_->noteCorrupt(e.error());
    // With the path gone, Next and Prev give no pair until First, Last or Seek builds a new one.
    stack_.clear();
    return Pair{};
  }
}

Pair CursorImpl::ToPair(const KVF& r) {
  if (!r.ok) return Pair{};
  Pair p;
  p.key = r.key;
  if (!(r.flags & bucketLeafFlag)) p.value = r.value;
  return p;
}

void CursorImpl::checkOpen() const {
  if (bucket_->tx_->closed()) AssertFailed("tx closed");
}

// Checks an element before it joins the path, so that the walks below can count on a branch having
// a child to enter. An empty leaf is let through, because deletes can leave one behind. With 128
// entries on the stack the next push throws.
void CursorImpl::pushRef(ElemRef ref) {
  if (stack_.size() >= kMaxDepth) {
    internal::ThrowCorrupt(fmt::format("bucket tree deeper than {} levels (a cycle?)", kMaxDepth));
  }
  if (ref.node == nullptr && !ref.page.IsLeaf() && !ref.page.IsBranch()) {
    internal::ThrowCorrupt(fmt::format("invalid page type: {}: {:x}", ref.page.id(), ref.page.flags()));
  }
  if (!ref.isLeaf() && ref.count() == 0) {
    internal::ThrowCorrupt(fmt::format("page {}: branch without elements", ref.page.valid() ? ref.page.id() : 0));
  }
  stack_.push_back(ref);
}

void CursorImpl::push(Pgid id, bool at_end) {
  auto [p, n] = bucket_->pageNode(id);
  ElemRef ref{p, n, 0};
  pushRef(ref);
  // An empty leaf gets index -1 here, which keyValue takes as no pair and prevRaw as used up.
  if (at_end) stack_.back().index = stack_.back().count() - 1;
}

Pgid CursorImpl::childPgid(const ElemRef& ref) const {
  if (ref.node != nullptr) return ref.node->inodes[static_cast<size_t>(ref.index)].pgid;
  return ref.page.Branch(static_cast<uint16_t>(ref.index)).pgid;
}

Pair CursorImpl::First() {
  return Guard([&] {
    checkOpen();
    last_.reset();
    stack_.clear();
    push(bucket_->bucket_.root, false);
    first();
    if (stack_.back().count() == 0) next();
    return keyValue();
  });
}

Pair CursorImpl::Last() {
  return Guard([&] {
    checkOpen();
    last_.reset();
    stack_.clear();
    push(bucket_->bucket_.root, true);
    last();
    // A leaf emptied by deletes in this write transaction is skipped, as
    // First does.
    if (stack_.back().count() == 0) return prev();
    return keyValue();
  });
}

Pair CursorImpl::Next() {
  return Guard([&] {
    checkOpen();
    return next();
  });
}

Pair CursorImpl::Prev() {
  return Guard([&] {
    checkOpen();
    return prev();
  });
}

// Steps back and checks that the new key is below the old one. After a Seek past the end there is
// no old pair, so nothing is compared.
CursorImpl::KVF CursorImpl::prev() {
  const KVF before = last_ ? *last_ : keyValue();
  last_.reset();
  KVF r = prevRaw();
  if (before.ok && r.ok && !(r.key < before.key)) {
    internal::ThrowCorrupt(fmt::format("keys out of order before a {}-byte key", before.key.size()));
  }
  return r;
}

CursorImpl::KVF CursorImpl::prevRaw() {
  // Within one leaf: the general walk below would come to the same element.
  if (!stack_.empty()) {
    ElemRef& top = stack_.back();
    // An index equal to count is allowed, since Seek past the last key leaves it there: with 3
    // elements, 3 becomes 2 and the last pair comes back.
    if (top.isLeaf() && top.index > 0 && top.index <= top.count()) {
      top.index--;
      return keyValue();
    }
  }
  while (true) {
    // Drops the levels with nothing to their left. From indexes 2, 0, 0 the two lower ones go and
    // the root moves to 1, whose subtree is then entered at its right end.
    while (!stack_.empty()) {
      ElemRef& e = stack_.back();
      if (e.index > 0) {
        e.index--;
        break;
      }
      stack_.pop_back();
    }
    if (stack_.empty()) return KVF{};
    last();
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

Pair CursorImpl::Seek(std::string_view seekKey) {
  return Guard([&] {
    KVF r = seek(seekKey);
    const ElemRef& top = stack_.back();
    // When the index equals count, the keys of this leaf are all below seekKey, so the answer can
    // only be in a later leaf.
    if (top.index >= top.count()) r = next();
    return r;
  });
}

Status CursorImpl::Delete() {
  TxImpl* tx = bucket_->tx_;
  if (tx->closed()) return merrors::Fail(ErrTxClosed);
  if (!bucket_->Writable()) return merrors::Fail(ErrTxNotWritable);
  // A cursor without a path deletes nothing, and that counts as success; so does one standing past
  // the end, where r.ok is false.
  if (stack_.empty()) return {};
  try {
    KVF r = keyValue();
    if (r.ok && (r.flags & bucketLeafFlag)) return merrors::Fail(ErrIncompatibleValue);
    Node* n = node();
    if (r.ok) n->del(r.key);
  } catch (const internal::CorruptError& e) {
    err_ = e.error();
    tx->noteCorrupt(e.error());
    return merrors::Fail(e.error());
  }
  return {};
}

CursorImpl::KVF CursorImpl::seek(std::string_view key) {
  checkOpen();
  last_.reset();
  stack_.clear();
  search(key, bucket_->bucket_.root);
  return keyValue();
}

void CursorImpl::first() {
  while (true) {
    const ElemRef& top = stack_.back();
    if (top.isLeaf()) break;
    // childPgid reads top before push runs; push can move the stack's storage, so top must not be
    // used after it.
    push(childPgid(top), false);
  }
}

void CursorImpl::last() {
  while (true) {
    const ElemRef& top = stack_.back();
    if (top.isLeaf()) break;
    push(childPgid(top), true);
  }
}

CursorImpl::KVF CursorImpl::next() {
  const KVF before = last_ ? *last_ : keyValue();
  last_.reset();
  KVF r = nextRaw();
  // Keys only ever ascend; a repeat means a page reached twice in a damaged
  // file, whose walk could otherwise go on for ever.
  if (before.ok && r.ok && !(before.key < r.key)) {
    internal::ThrowCorrupt(fmt::format("keys out of order after a {}-byte key", before.key.size()));
  }
  return r;
}

CursorImpl::KVF CursorImpl::nextRaw() {
  // Within one leaf: the general walk below would come to the same element.
  if (!stack_.empty()) {
    ElemRef& top = stack_.back();
    if (top.isLeaf() && top.index >= 0 && top.index < top.count() - 1) {
      top.index++;
      return keyValue();
    }
  }
  while (true) {
    // Finds the deepest level that can still move right. With indexes 0, 1, 2 and counts 3, 2, 3
    // only the root can, so it goes to 1 and first() goes down the left edge from there. If no
    // level can move, the stack stays as it was.
    int64_t i = static_cast<int64_t>(stack_.size()) - 1;
    for (; i >= 0; --i) {
      ElemRef& e = stack_[static_cast<size_t>(i)];
      if (e.index < e.count() - 1) {
        e.index++;
        break;
      }
    }
    if (i < 0) return KVF{};
    stack_.resize(static_cast<size_t>(i) + 1);
    first();
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

void CursorImpl::search(std::string_view key, Pgid pgid) {
  while (true) {
    push(pgid, false);
    ElemRef& e = stack_.back();
    if (e.isLeaf()) {
      nsearch(key);
      return;
    }
    // Lowest index whose key is >= key; step back unless it is equal.
    int64_t lo = 0, hi = e.count();
    if (e.node != nullptr) lo = hi = static_cast<int64_t>(e.node->inodes.LowerBound(key));
    while (lo < hi) {
      int64_t mid = lo + (hi - lo) / 2;
      std::string_view k = e.node != nullptr ? e.node->inodes[static_cast<size_t>(mid)].key
                                             : e.page.Branch(static_cast<uint16_t>(mid)).key;
      if (k < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    int64_t index = lo;
    bool exact = false;
    if (index < e.count()) {
      std::string_view k = e.node != nullptr ? e.node->inodes[static_cast<size_t>(index)].key
                                             : e.page.Branch(static_cast<uint16_t>(index)).key;
      exact = (k == key);
    }
    // The child to enter is the last one whose key is not above the sought key. With keys b, d, f,
    // a search for e stops at 2 and goes back to 1, d stays at 1, and a stays at 0.
    if (!exact && index > 0) index--;
    e.index = index;
    pgid = childPgid(e);
  }
}

// Leaves the index at the first key not below the sought one, or at count if there is none: with
// keys b, d, f, e gives 2 and g gives 3.
void CursorImpl::nsearch(std::string_view key) {
  ElemRef& e = stack_.back();
  int64_t lo = 0, hi = e.count();
  // A node finds the position in its own chunks.
  if (e.node != nullptr) lo = hi = static_cast<int64_t>(e.node->inodes.LowerBound(key));
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    std::string_view k =
        e.node != nullptr ? e.node->inodes[static_cast<size_t>(mid)].key : e.page.Leaf(static_cast<uint16_t>(mid)).key;
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  e.index = lo;
}

CursorImpl::KVF CursorImpl::keyValue() const {
  if (stack_.empty()) return KVF{};
  const ElemRef& e = stack_.back();
  const int64_t n = e.count();
  if (n == 0 || e.index < 0 || e.index >= n) return KVF{};
  KVF r;
  r.ok = true;
  if (e.node != nullptr) {
    const Inode& in = e.node->inodes[static_cast<size_t>(e.index)];
    r.key = in.key;
    r.value = in.value;
    r.flags = in.flags;
    return r;
  }
  LeafElement le = e.page.Leaf(static_cast<uint16_t>(e.index));
  r.key = le.key;
  r.value = le.value;
  r.flags = le.flags;
  return r;
}

// Gives the leaf under the cursor as a node. If the path ends in a page, the way is gone again
// from the root node by the stored indexes, so these must still fit the tree.
Node* CursorImpl::node() {
  if (stack_.empty()) AssertFailed("accessing a node with a zero-length cursor stack");
  {
    const ElemRef& top = stack_.back();
    if (top.node != nullptr && top.isLeaf()) return top.node;
  }
  Node* n = stack_[0].node;
  if (n == nullptr) n = bucket_->node(bucket_->bucket_.root, nullptr);
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    if (n->isLeaf) AssertFailed("expected branch node");
    n = n->childAt(static_cast<size_t>(stack_[i].index));
  }
  if (!n->isLeaf) AssertFailed("expected leaf node");
  return n;
}

// The public cursor: every method forwards to the engine's cursor.

Cursor::Cursor(std::unique_ptr<CursorImpl> impl) : impl_(std::move(impl)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&& other) noexcept = default;
Cursor& Cursor::operator=(Cursor&& other) noexcept = default;

cairn::Bucket* Cursor::Bucket() const { return impl_->Bucket(); }
Pair Cursor::First() { return impl_->First(); }
Pair Cursor::Last() { return impl_->Last(); }
Pair Cursor::Next() { return impl_->Next(); }
Pair Cursor::Prev() { return impl_->Prev(); }
Pair Cursor::Seek(std::string_view seek) { return impl_->Seek(seek); }
Status Cursor::Delete() { return impl_->Delete(); }
const std::optional<Error>& Cursor::Err() const { return impl_->Err(); }

}  // namespace spedra::cairn
