/*
 * Ends the process or unwinds to the enclosing managed scope, depending on a per-thread count of
 * scopes.
 */
#include "cairn/internal/panic.h"

#include <cstdio>
#include <cstdlib>

namespace spedra::cairn {

namespace {
// A depth rather than a flag: leaving an inner scope takes 2 down to 1 and keeps the outer one
// marked.
thread_local int managed_depth = 0;
}

ManagedScope::ManagedScope() { ++managed_depth; }
ManagedScope::~ManagedScope() { --managed_depth; }

void AbortProcess(const std::string& message) {
  std::fprintf(stderr, "cairn: abort: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void Panic(std::string message) {
  if (managed_depth > 0) throw PanicError(std::move(message));
  AbortProcess(message);
}

void AssertFailed(const std::string& message) { Panic("assertion failed: " + message); }

namespace internal {

Error CorruptErr(std::string detail) { return Error::Tagged(std::move(detail) + ": " + ErrCorrupt.text, ErrCorrupt); }

void ThrowCorrupt(std::string detail) { throw CorruptError(CorruptErr(std::move(detail))); }

}  // namespace internal

}  // namespace spedra::cairn
