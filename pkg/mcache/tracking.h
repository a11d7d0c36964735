// commitBatch: what one batch commit of the tracking database collects
// while it applies its entries: the files it moved into the committed
// layer and their directories (made durable before the transaction
// commits), the items whose files it moved or removed (dropped whole if
// the transaction then fails, so that no restored record points at a file
// the batch already replaced or removed), and whether an entry failed after
// its first change (the batch is then rolled back).
//
// A commitBatch belongs to the thread running its transaction.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::mcache {

struct commitBatch {
  std::vector<std::string> files;
  std::set<std::string> dirs;
  // Cache keys.
  std::vector<std::string> touched;
  bool poisoned = false;
  // Writes whose file the batch moved into the committed layer ahead of
  // its entries (several at once), by cache key: whether new directories
  // were made, or the move's error.
  std::unordered_map<std::string, merrors::Result<bool>> premoved;

  // A file now at `file` in the committed layer; with created_dirs its new
  // parent directories up to the layer are synced too.
  void noteMoved(const std::string& file, const std::string& committed_layer, bool created_dirs);
};

}  // namespace spedra::mcache
