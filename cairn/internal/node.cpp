/*
 * Holds B+tree nodes in memory while a write transaction changes them, and turns them back into
 * pages. Elements are decoded by read, edited by put and del, merged by rebalance when a node gets
 * too small, and split and written by spill, children before parents because a parent's elements
 * carry the children's new page ids. Nodes are tied together by parent pointers, children lists
 * and the bucket's nodes_ map keyed by page id, and a merge has to update all three. Keys and
 * values are views, so dereference must replace those that point into the file map before that map
 * goes away.
 */
#include "cairn/internal/node.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cairn/internal/bucket_impl.h"
#include "cairn/internal/db_impl.h"
#include "cairn/internal/tx_impl.h"

namespace spedra::cairn {

Node* Node::root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

// Counts the same bytes that write lays out: the page header, one fixed element per inode, then
// keys and values. spill sizes the page buffer from this, so the two must change together.
size_t Node::size() const {
  size_t sz = pageHeaderSize;
  for (const Inode& in : inodes) sz += pageElementSize() + in.key.size() + in.value.size();
  return sz;
}

// Stops at the first element that reaches v, so a very large node is not summed to its end. A size
// equal to v counts as not less.
bool Node::sizeLessThan(size_t v) const {
  size_t sz = pageHeaderSize;
  for (const Inode& in : inodes) {
    sz += pageElementSize() + in.key.size() + in.value.size();
    if (sz >= v) return false;
  }
  return true;
}

size_t Node::lowerBound(std::string_view k) const { return inodes.LowerBound(k); }

Node* Node::childAt(size_t index) {
  if (isLeaf) Panic(fmt::format("invalid childAt({}) on a leaf node", index));
  if (index >= inodes.size()) AssertFailed(fmt::format("childAt({}) past {} elements", index, inodes.size()));
  return bucket->node(inodes[index].pgid, this);
}

size_t Node::childIndex(const Node* child) const { return lowerBound(child->key); }

Node* Node::nextSibling() {
  if (parent == nullptr) return nullptr;
  size_t i = parent->childIndex(this);
  if (i + 1 >= parent->numChildren()) return nullptr;
  return parent->childAt(i + 1);
}

Node* Node::prevSibling() {
  if (parent == nullptr) return nullptr;
  size_t i = parent->childIndex(this);
  if (i == 0) return nullptr;
  return parent->childAt(i - 1);
}

void Node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pg, uint32_t flags,
               size_t hint) {
  Pgid hwm = bucket->tx_->meta_.pgid;
  if (pg >= hwm) Panic(fmt::format("pgid ({}) above high water mark ({})", pg, hwm));
  if (oldKey.empty()) Panic("put: zero-length old key");
  if (newKey.empty()) Panic("put: zero-length new key");
  // A hint is used only if it is the true lower bound: the element there is not below oldKey and
  // the one before it is. For keys b, d, f and oldKey d, hint 1 passes and hint 2 fails because d
  // is not below d.
  const bool hinted = hint <= inodes.size() && (hint == inodes.size() || !(inodes[hint].key < oldKey)) &&
                      (hint == 0 || inodes[hint - 1].key < oldKey);
  size_t index = hinted ? hint : lowerBound(oldKey);
  bool exact = index < inodes.size() && inodes[index].key == oldKey;
  Inode& in = exact ? inodes[index] : inodes.InsertAt(index);
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = pg;
  if (in.key.empty()) AssertFailed("put: zero-length inode key");
}

void Node::del(std::string_view k) {
  size_t index = lowerBound(k);
  // A missing key changes nothing and leaves unbalanced alone, so rebalance still returns at once
  // for a node that lost no element.
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.EraseAt(index);
  unbalanced = true;
}

void Node::read(const PageRef& p) {
  pgid = p.id();
  isLeaf = p.IsLeaf();
  if (!isLeaf && !p.IsBranch()) {
    internal::ThrowCorrupt(fmt::format("page {}: invalid page type: {}", p.id(), p.typ()));
  }
  const uint16_t n = p.count();
  inodes.Resize(n);
  for (uint16_t i = 0; i < n; ++i) {
    Inode& in = inodes[i];
    if (isLeaf) {
      LeafElement e = p.Leaf(i);
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      BranchElement e = p.Branch(i);
      // A child that is a meta page, outside the file or free would later
      // be overwritten or freed twice: the file is damaged.
      TxImpl* tx = bucket->tx_;
      if (e.pgid < 2 || e.pgid >= tx->map_limit_ || tx->db_->freelist_->freed(e.pgid)) {
        internal::ThrowCorrupt(fmt::format("page {}: element {} names invalid child page {}", p.id(), i, e.pgid));
      }
      in.pgid = e.pgid;
      in.key = e.key;
    }
  }
  if (!isLeaf && n > 1) {
    // Sorted, a child named twice sits next to itself. The buffer is kept
    // per thread: a commit reads hundreds of branch pages.
    thread_local std::vector<Pgid> child_ids;
    child_ids.clear();
    child_ids.reserve(n);
    inodes.ForEach([&](const Inode& in) { child_ids.push_back(in.pgid); });
    std::sort(child_ids.begin(), child_ids.end());
    if (auto twice = std::adjacent_find(child_ids.begin(), child_ids.end()); twice != child_ids.end()) {
      internal::ThrowCorrupt(fmt::format("page {}: child page {} named twice", p.id(), *twice));
    }
  }
  if (!inodes.empty()) {
    // key remembers the first key as loaded. put and del do not move it when the first element
    // changes, so spill can still look up the parent's entry under the old key.
    key = inodes[0].key;
  } else {
    key = {};
  }
}

// The buffer must already carry its page id in the first eight bytes and have room for size()
// bytes. Flags are ORed into those already set in the header.
void Node::write(uint8_t* p) const {
  SetPageFlags(p, Get16(p + 8) | (isLeaf ? leafPageFlag : branchPageFlag));
  // The element count is stored in 16 bits, so a larger node would be written with a truncated
  // count.
  if (inodes.size() >= 0xFFFF) {
    Panic(fmt::format("inode overflow: {} (pgid={})", inodes.size(), Get64(p)));
  }
  SetPageCount(p, static_cast<uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  const Pgid own = Get64(p);
  size_t off = pageHeaderSize + pageElementSize() * inodes.size();
  for (size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    if (in.key.empty()) AssertFailed("write: zero-length inode key");
    uint8_t* e = p + pageHeaderSize + pageElementSize() * i;
    // The position is relative to the element's own start, not to the page. With two 16-byte
    // elements the first gets 32; if its key and value take 8 bytes, the second gets 32 + 8 - 16 =
    // 24.
    const uint32_t pos = static_cast<uint32_t>(off - (pageHeaderSize + pageElementSize() * i));
    if (isLeaf) {
      Put32(e, in.flags);
      Put32(e + 4, pos);
      Put32(e + 8, static_cast<uint32_t>(in.key.size()));
      Put32(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      if (in.pgid == own) AssertFailed("write: circular dependency occurred");
      Put32(e, pos);
      Put32(e + 4, static_cast<uint32_t>(in.key.size()));
      Put64(e + 8, in.pgid);
    }
    std::memcpy(p + off, in.key.data(), in.key.size());
    off += in.key.size();
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes. Branch elements have no value bytes to copy.
    if (!in.value.empty()) std::memcpy(p + off, in.value.data(), in.value.size());
    off += in.value.size();
  }
}

std::vector<Node*> Node::split(size_t pageSize) {
  // Repeated splitTwo on the remainder, computed on index ranges so that a
  // large node is cut in one pass instead of copying its tail every time.
  std::vector<size_t> cuts;  // start index of every part after the first
  size_t start = 0;
  const size_t n = inodes.size();
  const double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  const size_t threshold = static_cast<size_t>(static_cast<double>(pageSize) * fill);
  while (true) {
    const size_t count = n - start;
    // Four or fewer elements stay together even when they exceed a page; spill then allocates
    // several pages for the node.
    if (count <= 4) break;
    size_t sz = pageHeaderSize;
    bool small = true;
    for (size_t i = start; i < n; ++i) {
      sz += pageElementSize() + inodes[i].key.size() + inodes[i].value.size();
      if (sz >= pageSize) {
        small = false;
        break;
      }
    }
    if (small) break;
    // splitIndex over [start, n).
    size_t acc = pageHeaderSize, index = 0;
    // The bounds on i leave at least two elements to the left of a cut and three to the right:
    // five elements are cut 2 and 3. Since start therefore grows by two or more each round, the
    // outer loop ends.
    for (size_t i = 0; i + 2 < count; ++i) {
      index = i;
      const Inode& in = inodes[start + i];
      const size_t elsize = pageElementSize() + in.key.size() + in.value.size();
      // Setting the header aside, take a 4096-byte page, fill 0.5 and ten elements of 600 bytes.
      // Three make 1800 and a fourth would pass 2048, so the first cut is at 3. The remaining 4200
      // bytes are cut again at 6, and the last four stay whole, giving parts of 3, 3 and 4.
      if (i >= 2 && acc + elsize > threshold) break;
      acc += elsize;
    }
    start += index;
    cuts.push_back(start);
  }
  std::vector<Node*> nodes{this};
  if (cuts.empty()) return nodes;
  TxImpl* tx = bucket->tx_;
  // A root that splits needs a new parent above it to hold the parts. That parent has no elements
  // yet; spill adds them as each part gets its page.
  if (parent == nullptr) {
    parent = tx->newNode(bucket);
    parent->children.push_back(this);
  }
  for (size_t c = 0; c < cuts.size(); ++c) {
    const size_t end = c + 1 < cuts.size() ? cuts[c + 1] : n;
    Node* next = tx->newNode(bucket);
    next->isLeaf = isLeaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes.Append(inodes, cuts[c], end);
    nodes.push_back(next);
    tx->stats_.Split++;
  }
  // The node is cut only after its tail ranges have been copied to the new siblings, because
  // Append reads them from this same list.
  inodes.Resize(cuts[0]);
  return nodes;
}

// Makes a single cut by the same limits as split, so the right part may still be larger than a
// page. The second pointer is null when the node stays whole.
std::pair<Node*, Node*> Node::splitTwo(size_t pageSize) {
  if (inodes.size() <= 4 || sizeLessThan(pageSize)) return {this, nullptr};
  double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  size_t threshold = static_cast<size_t>(static_cast<double>(pageSize) * fill);
  size_t splitIdx = splitIndex(threshold).first;
  TxImpl* tx = bucket->tx_;
  if (parent == nullptr) {
    parent = tx->newNode(bucket);
    parent->children.push_back(this);
  }
  Node* next = tx->newNode(bucket);
  next->isLeaf = isLeaf;
  next->parent = parent;
  parent->children.push_back(next);
  next->inodes.Append(inodes, splitIdx, inodes.size());
  inodes.Resize(splitIdx);
  tx->stats_.Split++;
  return {this, next};
}

std::pair<size_t, size_t> Node::splitIndex(size_t threshold) const {
  size_t sz = pageHeaderSize;
  size_t index = 0;
  // With fewer than three elements the loop does not run and the index is 0, which would leave the
  // left part empty; splitTwo checks the count before calling.
  for (size_t i = 0; i + 2 < inodes.size(); ++i) {
    index = i;
    const Inode& in = inodes[i];
    size_t elsize = pageElementSize() + in.key.size() + in.value.size();
    if (i >= 2 && sz + elsize > threshold) break;
    sz += elsize;
  }
  return {index, sz};
}

Status Node::spill() {
  TxImpl* tx = bucket->tx_;
  if (spilled) return {};
  // Nodes without elements sort first, which keeps the comparison from reading inodes[0] of an
  // empty node and still gives a consistent order.
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    if (a->inodes.empty() || b->inodes.empty()) return a->inodes.empty() && !b->inodes.empty();
    return a->inodes[0].key < b->inodes[0].key;
  });
  // Indexed on purpose: a child that splits pushes its new siblings onto this same vector, which
  // would invalidate iterators. Those siblings are already marked spilled, so visiting them later
  // returns immediately.
  for (size_t i = 0; i < children.size(); ++i) {
    if (auto st = children[i]->spill(); !st) return st;
  }
  children.clear();
  const size_t pageSize = tx->db_->pageSize_;
  std::vector<Node*> nodes = split(pageSize);
  // An error return leaves the parts handled before it spilled, with their new pages already
  // entered in the parent; nothing is undone here.
  for (Node* n : nodes) {
    // Offsets of an element are 32-bit: refuse a node that cannot be laid out.
    uint64_t data = pageHeaderSize + n->pageElementSize() * n->inodes.size();
    for (size_t i = 0; i < n->inodes.size(); ++i) {
      const Inode& in = n->inodes[i];
      uint64_t pos = data - (pageHeaderSize + n->pageElementSize() * i);
      if (pos + in.key.size() + in.value.size() > maxAllocSize) {
        return merrors::Fail(Error::Tagged(fmt::format("{}: key and value of {} bytes do not fit a page",
                                                       ErrValueTooLarge.text, in.key.size() + in.value.size()),
                                           ErrValueTooLarge));
      }
      data += in.key.size() + in.value.size();
    }
    // A node is not rewritten in place: its old page is given up and the content goes to a newly
    // allocated one.
    if (n->pgid > 0) {
      tx->freePage(n->pgid);
      n->pgid = 0;
    }
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages gives (5000 + 4095) / 4096 = 2.
    auto buf = tx->allocate((n->size() + pageSize - 1) / pageSize);
    if (!buf) return merrors::Fail(buf.error());
    Pgid id = Get64(*buf);
    if (id >= tx->meta_.pgid) Panic(fmt::format("pgid ({}) above high water mark ({})", id, tx->meta_.pgid));
    n->pgid = id;
    n->write(*buf);
    n->spilled = true;
    if (n->parent != nullptr) {
      if (n->inodes.empty()) AssertFailed("spill: zero-length node key");
      // A node the parent already lists is found by its old key, so its entry is replaced even if
      // the first key changed. A part without a key yet goes in under its first element's key.
      std::string_view k = n->key.empty() ? n->inodes[0].key : n->key;
      n->parent->put(k, n->inodes[0].key, {}, n->pgid, 0);
      n->key = n->inodes[0].key;
      if (n->key.empty()) AssertFailed("spill: zero-length node key");
    }
    tx->stats_.Spill++;
  }
  // A parent without a page, such as the root made by split, has no caller above to spill it, so
  // it is done from here. The children it visits again are marked spilled and return at once. A
  // parent that has a page is left to the spill call working through its children.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return {};
}

void Node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  TxImpl* tx = bucket->tx_;
  tx->stats_.Rebalance++;
  const size_t threshold = tx->db_->pageSize_ / 4;
  // Both conditions must hold for the node to be left alone. With 4096-byte pages, that means more
  // than 1024 bytes as well as more than minKeys() elements.
  if (size() > threshold && inodes.size() > minKeys()) return;

  if (parent == nullptr) {
    // A root branch with one child only adds a level, so it takes over the child's elements and
    // type. A root leaf may be as small as it likes, even empty.
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      children = child->children;
      if (!isLeaf) {
        // Only grandchildren already loaded are in nodes_, and their parent pointers still name
        // the child about to be dropped.
        for (const Inode& in : inodes) {
          auto it = bucket->nodes_.find(in.pgid);
          if (it != bucket->nodes_.end()) it->second->parent = this;
        }
      }
      child->parent = nullptr;
      // Must come before free, which zeroes pgid and with it the key of this map entry.
      bucket->nodes_.erase(child->pgid);
      child->free();
    }
    return;
  }

  // An empty node has nothing to merge, so it is just unlinked. Removing its entry marks the
  // parent unbalanced, and the check then moves up a level.
  if (numChildren() == 0) {
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    free();
    parent->rebalance();
    return;
  }

  // Commits never leave a branch below the root with one child; a file
  // that has one is damaged.
  if (parent->numChildren() < 2) {
    internal::ThrowCorrupt(fmt::format("page {}: parent must have at least 2 children", parent->pgid));
  }

  // The right node is always merged into the left one, so appending keeps key order and the
  // survivor keeps the key its parent knows. The first child therefore absorbs its next sibling;
  // others go into the previous one. The result may exceed a page, which split handles during
  // spill.
  const bool useNextSibling = parent->childIndex(this) == 0;
  Node* target = useNextSibling ? nextSibling() : prevSibling();
  if (target == nullptr) internal::ThrowCorrupt(fmt::format("page {}: no sibling to merge with", pgid));

  if (useNextSibling) {
    if (!target->isLeaf) {
      // Loaded children of the absorbed node must change parent and children list, or spill would
      // not reach them through the survivor. Those not loaded need nothing: the moved elements
      // still name their pages.
      for (const Inode& in : target->inodes) {
        auto it = bucket->nodes_.find(in.pgid);
        if (it == bucket->nodes_.end()) continue;
        Node* child = it->second;
        if (child->parent != nullptr) child->parent->removeChild(child);
        child->parent = this;
        children.push_back(child);
      }
    }
    inodes.Append(target->inodes);
    parent->del(target->key);
    parent->removeChild(target);
    bucket->nodes_.erase(target->pgid);
    target->free();
  } else {
    if (!isLeaf) {
      for (const Inode& in : inodes) {
        auto it = bucket->nodes_.find(in.pgid);
        if (it == bucket->nodes_.end()) continue;
        Node* child = it->second;
        if (child->parent != nullptr) child->parent->removeChild(child);
        child->parent = target;
        target->children.push_back(child);
      }
    }
    target->inodes.Append(inodes);
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    free();
  }
  // The parent lost an element and may now be too small itself, so merging can continue up to the
  // root.
  parent->rebalance();
}

void Node::removeChild(const Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

// Must run while data_ and datasz_ still describe the old map, since they decide which views are
// replaced. It recurses through children, so nodes in memory have to be linked there to be
// covered.
void Node::dereference() {
  TxImpl* tx = bucket->tx_;
  // Only bytes inside the map go with it; what the transaction owns already
  // (keys and values it put, dirty pages) stays where it is, so that the
  // remaps of a large commit do not copy its whole workspace each time.
  const auto* map_begin = reinterpret_cast<const char*>(tx->db_->data_);
  const auto* map_end = map_begin + tx->db_->datasz_;
  auto own = [&](std::string_view v) {
    const char* p = v.data();
    return map_begin != nullptr && p >= map_begin && p < map_end ? tx->Own(v) : v;
  };
  if (!key.empty()) {
    key = own(key);
    if (key.empty() && pgid != 0) AssertFailed("dereference: zero-length node key on existing node");
  }
  for (Inode& in : inodes) {
    if (in.key.empty()) AssertFailed("dereference: zero-length inode key");
    in.key = own(in.key);
    in.value = own(in.value);
  }
  for (Node* child : children) child->dereference();
  tx->stats_.NodeDeref++;
}

// Page id 0 means the node has no page. Resetting it makes a second call harmless, but code that
// needs the id, such as erasing from nodes_, has to run first.
void Node::free() {
  if (pgid != 0) {
    bucket->tx_->freePage(pgid);
    pgid = 0;
  }
}

}  // namespace spedra::cairn
