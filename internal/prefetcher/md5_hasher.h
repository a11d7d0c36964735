// An MD5 digest in the store's Hasher shape: a write fed through it is kept
// only when its MD5 matches the expected text (the key of a Versa file).
//
// A hasher is used by one thread at a time (the writer's), as every Hasher.
#pragma once

#include <memory>

#include "pkg/mcache/hasher.h"

namespace spedra::prefetcher {

std::shared_ptr<mcache::Hasher> NewMD5Hasher();

}  // namespace spedra::prefetcher
