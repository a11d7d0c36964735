// Node: the in-memory, changeable form of one page of a bucket's B+tree.
//
// A write transaction materialises a node from a page when it first changes
// something on the path to a key, inserts and deletes elements in it, and at
// commit merges nodes that became too small (rebalance), splits nodes that
// became too large and writes every changed node to new pages (spill),
// updating the parents bottom-up.
//
// Engine-internal. Thread-safety: none; a node belongs to its write
// transaction's thread. Nodes are owned by their transaction.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "cairn/internal/inode_list.h"
#include "cairn/internal/page.h"

namespace spedra::cairn {

class BucketImpl;

class Node {
 public:
  explicit Node(BucketImpl* b) : bucket(b) {}

  BucketImpl* bucket;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  std::string_view key;
  Pgid pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  // Kept in chunks: a node that grows large inside one transaction still
  // takes an insert in O(log n) plus one chunk's worth of moves.
  InodeList inodes;

  Node* root();
  size_t minKeys() const { return isLeaf ? 1 : 2; }
  size_t size() const;
  bool sizeLessThan(size_t v) const;
  size_t pageElementSize() const { return 16; }
  size_t numChildren() const { return inodes.size(); }

  Node* childAt(size_t index);
  size_t childIndex(const Node* child) const;
  Node* nextSibling();
  Node* prevSibling();

  // `hint`: where a search has just found oldKey's place (used when it
  // holds, searched for otherwise).
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid, uint32_t flags,
           size_t hint = SIZE_MAX);
  void del(std::string_view key);

  void read(const PageRef& p);
  // Writes into a page buffer whose header already carries id and overflow.
  void write(uint8_t* p) const;

  std::vector<Node*> split(size_t pageSize);
  std::pair<Node*, Node*> splitTwo(size_t pageSize);
  std::pair<size_t, size_t> splitIndex(size_t threshold) const;

  Status spill();
  void rebalance();
  void removeChild(const Node* target);
  void dereference();
  void free();

 private:
  size_t lowerBound(std::string_view k) const;
};

}  // namespace spedra::cairn
