// KeyTimestamp: one item of a key listing, the item's key within its
// namespace and its creation time. The cache store's listings hand out a
// fresh one per key (with Timestamp in the local zone) and the receiver
// owns it; the Protobuf client's key listing returns the same record.
//
// A plain value with no operations; copies may be read from any thread.
#pragma once

#include <string>

#include "pkg/mtime/time.h"

namespace spedra::pb {

struct KeyTimestamp {
  std::string Key;
  mtime::Time Timestamp;
};

}  // namespace spedra::pb
