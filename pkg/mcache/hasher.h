// Hasher: a streaming digest that a write feeds with every byte it stores
// (the blob-hash digest of the store is one; the front ends may pass their
// own). HasherHashFunc gives the expected digest as lower-case hex text at
// the write's close.
//
// A Hasher is used by one thread at a time (the writer's).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mcache {

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual int BlockSize() const = 0;
  virtual void Reset() = 0;
  // Length of the digest in bytes.
  virtual int Size() const = 0;
  // prefix followed by the digest of everything written so far.
  virtual std::string Sum(std::string_view prefix) const = 0;
  virtual merrors::Result<size_t> Write(std::span<const char> bytes) = 0;
};

using HasherHashFunc = std::function<std::string()>;

}  // namespace spedra::mcache
