// Streaming digests of item bytes for the cache store's writes: a write
// created with one of these and the expected lower-case hexadecimal digest
// is kept only when the bytes that reached it have that digest.
//
//   auto h = NewMD5Hasher();
//   (void)h->Write(bytes);
//   h->Sum("");   // the 16 digest bytes (the store compares their hex text)
//
// A hasher is used by one thread at a time (the writer's), as
// mcache::Hasher says.
#pragma once

#include <memory>

#include "pkg/mcache/hasher.h"

namespace spedra::httpservice {

// Sum gives the prefix followed by the raw digest bytes.
std::shared_ptr<mcache::Hasher> NewMD5Hasher();
std::shared_ptr<mcache::Hasher> NewSHA256Hasher();

}  // namespace spedra::httpservice
