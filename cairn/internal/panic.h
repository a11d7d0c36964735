// The engine's abort mechanism and its damaged-file exception.
//
// Panic ends the process (message on stderr, then std::abort()); inside a
// managed scope (Update, View, Batch: see ManagedScope) it first unwinds
// as a PanicError so that the scope can roll its transaction back, and the
// scope then ends the process. The page readers throw
// internal::CorruptError on a damaged file; every public entry point
// catches it and returns the error, tagged ErrCorrupt.
//
// Engine-internal. Thread-safety: Panic may be called from any thread;
// ManagedScope marks the calling thread only.
#pragma once

#include <exception>
#include <string>

#include "cairn/errors.h"

namespace spedra::cairn {

// The abort value that unwinds through a managed scope.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Aborts with `message` (see the file comment).
[[noreturn]] void Panic(std::string message);
// Panic("assertion failed: " + message).
[[noreturn]] void AssertFailed(const std::string& message);
// Logs `message` as an engine abort and ends the process.
[[noreturn]] void AbortProcess(const std::string& message);

// Marks the current thread as running inside a managed scope while alive.
class ManagedScope {
 public:
  ManagedScope();
  ~ManagedScope();
  ManagedScope(const ManagedScope&) = delete;
  ManagedScope& operator=(const ManagedScope&) = delete;
};

namespace internal {

// Thrown by the page readers when the file is damaged; caught at every
// public entry point and turned into a returned error.
class CorruptError : public std::exception {
 public:
  explicit CorruptError(Error err) : err_(std::move(err)) {}
  const char* what() const noexcept override { return err_.Message().c_str(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// A corruption error with the given detail, tagged ErrCorrupt.
Error CorruptErr(std::string detail);
[[noreturn]] void ThrowCorrupt(std::string detail);

}  // namespace internal

}  // namespace spedra::cairn
