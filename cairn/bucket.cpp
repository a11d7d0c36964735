/*
 * Keeps each bucket as its own B+tree inside a transaction, with a nested bucket held as a
 * specially flagged value in its parent's leaf. Lookups seek with a CursorImpl and read either a
 * stored page or the in-memory Node that stands for it; changes go through the cursor to a Node
 * and edit only that. The edits gather in nodes_, rootNode_ and the opened children in buckets_
 * until rebalance and spill work through them, with spill settling children before their parent.
 * Damage travels as a thrown CorruptError, which operations such as Get and Put catch and note on
 * the transaction. The Bucket methods at the end forward to BucketImpl.
 */
#include "cairn/bucket.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cairn/internal/bucket_impl.h"
#include "cairn/internal/db_impl.h"
#include "cairn/internal/node.h"
#include "cairn/internal/tx_impl.h"

namespace spedra::cairn {

namespace {

// Keys may hold arbitrary bytes, so the panic text in spill prints them as two hex digits each.
// The unsigned char matters: a negative char would not format as two digits.
std::string Hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The value of a new, empty inline bucket: a zero record, then an empty
// leaf page header.
std::string EmptyInlineBucket() {
  // The zero record decodes to root 0, which openBucket takes to mean that a page follows in the
  // same value. The leaf flag is set because openBucket rejects an inline page that is not a leaf.
  std::string v(bucketHeaderSize + pageHeaderSize, '\0');
  SetPageFlags(reinterpret_cast<uint8_t*>(v.data()) + bucketHeaderSize, leafPageFlag);
  return v;
}

}  // namespace

void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  // Buckets added together lie side by side, so the deeper one counts: 2 and 3 give 3, not 5.
  if (Depth < o.Depth) Depth = o.Depth;
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

bool BucketImpl::Writable() const { return tx_->writable_; }
bool BucketImpl::closed() const { return tx_->closed(); }

cairn::Cursor BucketImpl::Cursor() { return cairn::Cursor(std::make_unique<CursorImpl>(this)); }

BucketImpl* BucketImpl::Nested(std::string_view name) {
  // One name gives one BucketImpl per transaction. A second object for the same name would hold
  // its own nodes, and changes made through one would be unseen by the other.
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second;
  try {
    CursorImpl c(this);
    auto r = c.seek(name);
    // The seek may stop at a neighbouring key, so the key must be compared, and a plain value
    // under the name is not a bucket.
    if (!r.ok || r.key != name || !(r.flags & bucketLeafFlag)) return nullptr;
    BucketImpl* child = openBucket(r.value);
    // The map keeps its own copy of the name, since the caller's buffer may go away after the
    // call.
    buckets_.emplace(std::string(name), child);
    return child;
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return nullptr;
  }
}

// Builds a child from the value stored under its name, without adding it to buckets_; Nested does
// that. A child with a non-zero root reads its pages through the transaction, while an inline
// child's page_ points straight into value, so those bytes must stay in place as long as page_ is
// used.
BucketImpl* BucketImpl::openBucket(std::string_view value) {
  if (value.size() < bucketHeaderSize) {
    internal::ThrowCorrupt(fmt::format("nested bucket value of {} bytes", value.size()));
  }
  BucketImpl* child = tx_->newBucket();
  child->bucket_ = BucketRecord::Decode(reinterpret_cast<const uint8_t*>(value.data()));
  if (child->bucket_.root == 0) {
    // An inline value holds at least the record and a page header. Checking the length first keeps
    // the header reads below inside the value.
    if (value.size() < bucketHeaderSize + pageHeaderSize) {
      internal::ThrowCorrupt(fmt::format("inline bucket value of {} bytes", value.size()));
    }
    PageRef p(reinterpret_cast<const uint8_t*>(value.data()) + bucketHeaderSize, value.size() - bucketHeaderSize);
    if (!p.IsLeaf()) internal::ThrowCorrupt(fmt::format("inline bucket page of type {}", p.typ()));
    child->page_ = p;
  }
  return child;
}

Result<BucketImpl*> BucketImpl::CreateBucket(std::string_view key) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  if (!Writable()) return merrors::Fail(ErrTxNotWritable);
  if (key.empty()) return merrors::Fail(ErrBucketNameRequired);
  try {
    CursorImpl c(this);
    auto r = c.seek(key);
    if (r.ok && r.key == key) {
      if (r.flags & bucketLeafFlag) return merrors::Fail(ErrBucketExists);
      return merrors::Fail(ErrIncompatibleValue);
    }
    // The node keeps views rather than copies, so key and value must first move into memory that
    // the transaction owns.
    std::string_view k = tx_->Own(key);
    std::string_view v = tx_->Own(EmptyInlineBucket());
    c.node()->put(k, k, v, 0, bucketLeafFlag);
    // A bucket with a nested bucket cannot be inline, and the page walks prefer page_ while it is
    // valid, so they would go on showing the old content. This must come after c.node(): with root
    // 0, node() needs page_ to read from and throws without it.
    page_ = PageRef();
    // Looking up the entry just written opens the child and puts it in buckets_, so later calls
    // get this same handle.
    BucketImpl* child = Nested(k);
    if (child == nullptr) return merrors::Fail(tx_->err_ ? *tx_->err_ : Error(ErrBucketNotFound));
    return child;
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return merrors::Fail(e.error());
  }
}

Result<BucketImpl*> BucketImpl::CreateBucketIfNotExists(std::string_view key) {
  // One opened already by this write transaction exists (a deletion drops
  // it from the cache): no search and no error value to make, which a
  // caller adding many keys to one nested bucket would pay each time.
  if (!closed() && Writable()) {
    if (auto it = buckets_.find(key); it != buckets_.end()) return it->second;
  }
  auto b = CreateBucket(key);
  if (b) return b;
  // Only an existing bucket turns into success. A plain value under the name still comes back as
  // ErrIncompatibleValue.
  if (merrors::Is(b.error(), ErrBucketExists)) {
    BucketImpl* child = Nested(key);
    if (child == nullptr) return merrors::Fail(tx_->err_ ? *tx_->err_ : Error(ErrBucketNotFound));
    return child;
  }
  return b;
}

Status BucketImpl::DeleteBucket(std::string_view key) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  if (!Writable()) return merrors::Fail(ErrTxNotWritable);
  try {
    CursorImpl c(this);
    auto r = c.seek(key);
    if (!r.ok || r.key != key) return merrors::Fail(ErrBucketNotFound);
    if (!(r.flags & bucketLeafFlag)) return merrors::Fail(ErrIncompatibleValue);
    // Opening the child also puts it in buckets_ if it was not there, which the erase below relies
    // on.
    BucketImpl* child = Nested(key);
    if (child == nullptr) return merrors::Fail(tx_->err_ ? *tx_->err_ : Error(ErrBucketNotFound));
    // Collect the nested names first: deleting them changes the nodes a
    // walk would be reading.
    std::vector<std::string> nested;
    {
      CursorImpl cc(child);
      for (Pair e = cc.First(); e.key; e = cc.Next()) {
        // A pair without a value names a nested bucket. The name is copied because the deletions
        // change the nodes it may point into.
        if (!e.value) nested.emplace_back(*e.key);
      }
      if (cc.err_) return merrors::Fail(*cc.err_);
    }
    for (const std::string& name : nested) {
      if (auto st = child->DeleteBucket(name); !st) return merrors::Fail(st.error().Wrap("delete bucket"));
    }
    // Out of the cache, the child is no longer visited by this bucket's rebalance and spill.
    buckets_.erase(buckets_.find(key));
    // With the nodes dropped, pageNode hands free() the stored page for each id, so the walk
    // follows the tree as it lies on the pages and not half-edited nodes. An inline child has root
    // 0 and owns no pages, so free() returns at once.
    child->nodes_.clear();
    child->rootNode_ = nullptr;
    child->free();
    c.node()->del(key);
    return {};
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return merrors::Fail(e.error());
  }
}

std::optional<std::string_view> BucketImpl::Get(std::string_view key) {
  try {
    CursorImpl c(this);
    auto r = c.seek(key);
    // A nested bucket's raw value is its record, not user data, so it is reported as absent.
    if (!r.ok || (r.flags & bucketLeafFlag) || r.key != key) return std::nullopt;
    return r.value;
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return std::nullopt;
  }
}

Status BucketImpl::Put(std::string_view key, std::string_view value) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  if (!Writable()) return merrors::Fail(ErrTxNotWritable);
  if (key.empty()) return merrors::Fail(ErrKeyRequired);
  if (key.size() > MaxKeySize) return merrors::Fail(ErrKeyTooLarge);
  if (value.size() > MaxValueSize) return merrors::Fail(ErrValueTooLarge);
  try {
    CursorImpl c(this);
    auto r = c.seek(key);
    // Overwriting a nested bucket's entry with a plain value would lose the only reference to its
    // pages.
    if (r.ok && r.key == key && (r.flags & bucketLeafFlag)) return merrors::Fail(ErrIncompatibleValue);
    std::string_view k = tx_->Own(key);
    std::string_view v = tx_->Own(value);
    Node* leaf = c.node();
    // The seek found the key's place in that leaf already.
    const int64_t at = c.stack_.empty() ? -1 : c.stack_.back().index;
    // The key is passed as both old and new key, since a put by a user never renames an entry. The
    // index spares put a second search, and SIZE_MAX is passed when the cursor has no position.
    leaf->put(k, k, v, 0, 0, at < 0 ? SIZE_MAX : static_cast<size_t>(at));
    return {};
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return merrors::Fail(e.error());
  }
}

Status BucketImpl::Delete(std::string_view key) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  if (!Writable()) return merrors::Fail(ErrTxNotWritable);
  try {
    CursorImpl c(this);
    auto r = c.seek(key);
    // Returns before c.node(), so deleting an absent key turns no page into a node and leaves
    // nothing to write.
    if (!r.ok || r.key != key) return {};
    if (r.flags & bucketLeafFlag) return merrors::Fail(ErrIncompatibleValue);
    c.node()->del(key);
    return {};
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return merrors::Fail(e.error());
  }
}

Status BucketImpl::SetSequence(uint64_t v) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  if (!Writable()) return merrors::Fail(ErrTxNotWritable);
  try {
    // The sequence lives in the bucket record, which the parent's spill rewrites only for a child
    // that has a root node. Without this line a bucket changed in no other way would lose its new
    // sequence.
    if (rootNode_ == nullptr) node(bucket_.root, nullptr);
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return merrors::Fail(e.error());
  }
  bucket_.sequence = v;
  return {};
}

Result<uint64_t> BucketImpl::NextSequence() {
  if (closed()) return merrors::Fail(ErrTxClosed);
  if (!Writable()) return merrors::Fail(ErrTxNotWritable);
  try {
    // Makes the root node for the same reason as in SetSequence: spill skips a child without one.
    if (rootNode_ == nullptr) node(bucket_.root, nullptr);
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return merrors::Fail(e.error());
  }
  // Counts up before returning, so a bucket at 0 hands out 1 first.
  bucket_.sequence++;
  return bucket_.sequence;
}

Status BucketImpl::ForEach(const ForEachFunc& fn) {
  if (closed()) return merrors::Fail(ErrTxClosed);
  CursorImpl c(this);
  for (Pair p = c.First(); p.key; p = c.Next()) {
    if (auto st = fn(*p.key, p.value); !st) return st;
  }
  // The loop ends on a missing key both at the end and on damage; only err_ tells the two apart.
  if (c.err_) return merrors::Fail(*c.err_);
  return {};
}

BucketStats BucketImpl::Stats() {
  try {
    // One map is handed through the whole recursion, so nested buckets add to the same record of
    // pages met.
    std::unordered_map<Pgid, bool> seen;
    return statsLocked(seen);
  } catch (const internal::CorruptError& e) {
    tx_->noteCorrupt(e.error());
    return BucketStats{};
  }
}

// Counts from pages, not nodes, so edits still waiting in nodes are not included. An inline bucket
// adds to the inline figures and KeyN but to no page counts, as its bytes are already part of the
// parent's leaf.
BucketStats BucketImpl::statsLocked(std::unordered_map<Pgid, bool>& seen) {
  BucketStats s, subStats;
  const int64_t pageSize = tx_->db_->pageSize_;
  s.BucketN += 1;
  if (bucket_.root == 0) s.InlineBucketN += 1;
  forEachPage(
      [&](const PageRef& p, int depth) {
        if (p.IsLeaf()) {
          s.KeyN += p.count();
          int64_t used = static_cast<int64_t>(p.UsedBytes());
          if (bucket_.root == 0) {
            s.InlineBucketInuse += used;
          } else {
            s.LeafPageN++;
            s.LeafInuse += used;
            s.LeafOverflowN += p.overflow();
            for (uint16_t i = 0; i < p.count(); ++i) {
              LeafElement e = p.Leaf(i);
              if (e.flags & bucketLeafFlag) {
                // Opened directly and not through Nested, so gathering figures leaves buckets_ as
                // it was and reads the stored record.
                BucketImpl* child = openBucket(e.value);
                subStats.Add(child->statsLocked(seen));
              }
            }
          }
        } else if (p.IsBranch()) {
          s.BranchPageN++;
          s.BranchInuse += static_cast<int64_t>(p.UsedBytes());
          s.BranchOverflowN += p.overflow();
        }
        // Depth counts levels while depth starts at 0: a lone leaf gives 1, a branch above leaves
        // gives 2.
        if (depth + 1 > s.Depth) s.Depth = depth + 1;
      },
      seen);
  // Overflow pages are extra pages behind a first one: 3 leaf pages with 1 overflow page at 4096
  // bytes make 16384 allocated.
  s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * pageSize;
  s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * pageSize;
  // Nested trees hang below this one, so their depth is added before Add takes the larger. With 1
  // here and 2 below, this gives 3 and Add keeps it; the other order would give 2 and then 4.
  s.Depth += subStats.Depth;
  s.Add(subStats);
  return s;
}

// Turns a page into an editable Node, once per page id, so that later calls meet the earlier
// edits. Valid only in a writable transaction. A null parent marks the node as the bucket's root,
// and an inline bucket's single page is filed under id 0.
Node* BucketImpl::node(Pgid pgid, Node* parent) {
  if (!tx_->writable_) AssertFailed("nodes map expected");
  if (auto it = nodes_.find(pgid); it != nodes_.end()) {
    // Every page has one parent; one reached from two is a damaged file,
    // whose changes would leave the other reference dangling.
    if (parent != nullptr && it->second->parent != parent) {
      internal::ThrowCorrupt(fmt::format("page {}: reached from two parents", pgid));
    }
    return it->second;
  }
  Node* n = tx_->newNode(this);
  n->parent = parent;
  if (parent == nullptr) {
    rootNode_ = n;
  } else {
    parent->children.push_back(n);
  }
  // An inline bucket has no page of its own to fetch; its content sits in the parent's value.
  if (page_.valid()) {
    n->read(page_);
  } else {
    if (bucket_.root == 0) internal::ThrowCorrupt("bucket record without a root page");
    n->read(tx_->page(pgid));
  }
  nodes_[pgid] = n;
  tx_->stats_.NodeCount++;
  return n;
}

// Returns a valid page or a node, not both. The node wins where one exists, because it holds the
// edits that the stored page lacks.
std::pair<PageRef, Node*> BucketImpl::pageNode(Pgid id) {
  if (bucket_.root == 0) {
    if (id != 0) Panic(fmt::format("inline bucket non-zero page access(2): {} != 0", id));
    if (rootNode_ != nullptr) return {PageRef(), rootNode_};
    // Only a nested bucket is inline; a root bucket record naming page 0
    // (a damaged meta page) has no page to read.
    if (!page_.valid()) internal::ThrowCorrupt("bucket record without a root page");
    return {page_, nullptr};
  }
  if (!nodes_.empty()) {
    if (auto it = nodes_.find(id); it != nodes_.end()) return {PageRef(), it->second};
  }
  return {tx_->page(id), nullptr};
}

void BucketImpl::forEachPage(const std::function<void(const PageRef&, int)>& fn, std::unordered_map<Pgid, bool>& seen) {
  if (page_.valid()) {
    fn(page_, 0);
    return;
  }
  tx_->forEachPage(bucket_.root, 0, fn, seen);
}

void BucketImpl::forEachPageNode(const std::function<void(const PageRef&, Node*, int)>& fn) {
  if (page_.valid()) {
    fn(page_, nullptr, 0);
    return;
  }
  std::unordered_map<Pgid, bool> seen;
  forEachPageNodeAt(bucket_.root, 0, fn, seen);
}

void BucketImpl::forEachPageNodeAt(Pgid pgid, int depth, const std::function<void(const PageRef&, Node*, int)>& fn,
                                   std::unordered_map<Pgid, bool>& seen) {
  // A page met twice belongs to a damaged file; following it again could
  // loop for ever.
  if (!seen.emplace(pgid, true).second) {
    internal::ThrowCorrupt(fmt::format("page {}: multiple references", pgid));
  }
  auto [p, n] = pageNode(pgid);
  // The visitor sees a parent before its children; the branch elements or inodes then lead one
  // level down, and a leaf ends the descent.
  fn(p, n, depth);
  if (p.valid()) {
    if (p.IsBranch()) {
      for (uint16_t i = 0; i < p.count(); ++i) forEachPageNodeAt(p.Branch(i).pgid, depth + 1, fn, seen);
    }
  } else if (n != nullptr && !n->isLeaf) {
    for (const Inode& in : n->inodes) forEachPageNodeAt(in.pgid, depth + 1, fn, seen);
  }
}

void BucketImpl::rebalance() {
  // Rebalancing one node can take others out of nodes_, which would upset a loop over the map
  // itself. Sorting by page id makes the order of work independent of the map's own order.
  std::vector<std::pair<Pgid, Node*>> snapshot(nodes_.begin(), nodes_.end());
  std::sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, n] : snapshot) {
    // A node merged away by an earlier rebalance is gone from the cache.
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second != n) continue;
    n->rebalance();
  }
  for (auto& [name, child] : buckets_) child->rebalance();
}

// Children go first, because each one's new record or inline content has to be put into this
// bucket's leaves before those leaves are spilled themselves.
Status BucketImpl::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      // Gives up the child's old pages and sets its root to 0 before write() encodes the record;
      // the zero is what marks the stored value as inline.
      child->free();
      value = tx_->Own(child->write());
    } else {
      if (auto st = child->spill(); !st) return st;
      uint8_t rec[bucketHeaderSize];
      child->bucket_.Encode(rec);
      value = tx_->Own(std::string_view(reinterpret_cast<const char*>(rec), sizeof rec));
    }
    // No root node means the child was not changed, so the entry in this bucket is still right.
    if (child->rootNode_ == nullptr) continue;
    CursorImpl c(this);
    auto r = c.seek(name);
    // An open child must have its entry here. Going on with another key would put the record in
    // the wrong place.
    if (r.key != name) Panic(fmt::format("misplaced bucket header: {} -> {}", Hex(name), Hex(r.key)));
    if (!(r.flags & bucketLeafFlag)) Panic(fmt::format("unexpected bucket header flag: {:x}", r.flags));
    std::string_view k = tx_->Own(name);
    c.node()->put(k, k, value, 0, bucketLeafFlag);
  }
  if (rootNode_ == nullptr) return {};
  if (auto st = rootNode_->spill(); !st) return st;
  // A split can place a new node above the old root, so climb to the topmost one before taking its
  // page id.
  rootNode_ = rootNode_->root();
  // Page ids in use lie below the transaction's high water mark; a root at or above it would name
  // a page never handed out.
  if (rootNode_->pgid >= tx_->meta_.pgid) {
    Panic(fmt::format("pgid ({}) above high water mark ({})", rootNode_->pgid, tx_->meta_.pgid));
  }
  bucket_.root = rootNode_->pgid;
  return {};
}

// A quarter of a page, such as 1024 bytes with pages of 4096.
size_t BucketImpl::maxInlineBucketSize() const { return tx_->db_->pageSize_ / 4; }

// True for a changed bucket whose single leaf holds no nested bucket and fits the limit; an empty
// leaf qualifies. An unchanged bucket gives false and takes the spill path, which does nothing for
// it.
bool BucketImpl::inlineable() const {
  const Node* n = rootNode_;
  if (n == nullptr || !n->isLeaf) return false;
  size_t size = pageHeaderSize;
  for (const Inode& in : n->inodes) {
    size += leafPageElementSize + in.key.size() + in.value.size();
    if (in.flags & bucketLeafFlag) return false;
    if (size > maxInlineBucketSize()) return false;
  }
  return true;
}

// Lays out the record followed by the root leaf as a page, the form openBucket reads back. Needs a
// root node, which inlineable() has checked.
std::string BucketImpl::write() const {
  std::string value(bucketHeaderSize + rootNode_->size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(value.data());
  bucket_.Encode(p);
  rootNode_->write(p + bucketHeaderSize);
  return value;
}

void BucketImpl::free() {
  if (bucket_.root == 0) return;
  forEachPageNode([&](const PageRef& p, Node* n, int) {
    if (p.valid()) {
      tx_->freePage(p.id());
    } else {
      n->free();
    }
  });
  bucket_.root = 0;
}

// Copies what the bucket still reads from outside into memory owned by the transaction, for itself
// and its open children, so that it can outlive the memory it pointed into. It starts from root()
// since a node may have gained a parent.
void BucketImpl::dereference() {
  if (rootNode_ != nullptr) rootNode_->root()->dereference();
  if (page_.valid()) {
    std::string_view copy = tx_->Own(std::string_view(reinterpret_cast<const char*>(page_.data()), page_.span()));
    page_ = PageRef(reinterpret_cast<const uint8_t*>(copy.data()), copy.size());
  }
  for (auto& [name, child] : buckets_) child->dereference();
}

// The public handle: every method forwards to the engine's bucket.

namespace {
BucketImpl* Impl(Bucket* b) { return static_cast<BucketImpl*>(b); }
const BucketImpl* Impl(const Bucket* b) { return static_cast<const BucketImpl*>(b); }
// The error moves over unchanged, and the pointer converts to its public base class.
Result<Bucket*> Public(Result<BucketImpl*> b) {
  if (!b) return merrors::Fail(std::move(b.error()));
  return *b;
}
}  // namespace

// Nothing here is virtual: the cast makes each call pick BucketImpl's method of the same name.
// Were one missing there, the name would resolve to Bucket's own method and call itself without
// end.
cairn::Tx* Bucket::Tx() const { return Impl(this)->Tx(); }
uint64_t Bucket::Root() const { return Impl(this)->Root(); }
bool Bucket::Writable() const { return Impl(this)->Writable(); }
cairn::Cursor Bucket::Cursor() { return Impl(this)->Cursor(); }
Bucket* Bucket::Nested(std::string_view name) { return Impl(this)->Nested(name); }
Result<Bucket*> Bucket::CreateBucket(std::string_view key) { return Public(Impl(this)->CreateBucket(key)); }
Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view key) {
  return Public(Impl(this)->CreateBucketIfNotExists(key));
}
Status Bucket::DeleteBucket(std::string_view key) { return Impl(this)->DeleteBucket(key); }
std::optional<std::string_view> Bucket::Get(std::string_view key) { return Impl(this)->Get(key); }
Status Bucket::Put(std::string_view key, std::string_view value) { return Impl(this)->Put(key, value); }
Status Bucket::Delete(std::string_view key) { return Impl(this)->Delete(key); }
uint64_t Bucket::Sequence() const { return Impl(this)->Sequence(); }
Status Bucket::SetSequence(uint64_t v) { return Impl(this)->SetSequence(v); }
Result<uint64_t> Bucket::NextSequence() { return Impl(this)->NextSequence(); }
Status Bucket::ForEach(const ForEachFunc& fn) { return Impl(this)->ForEach(fn); }
BucketStats Bucket::Stats() { return Impl(this)->Stats(); }

}  // namespace spedra::cairn
