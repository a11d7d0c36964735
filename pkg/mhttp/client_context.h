// The request context of outgoing calls: an immutable chain of key-value
// entries that callers extend (each With... returns a new context and
// leaves the old one as it was); a lookup finds the newest entry under a
// key. A value of the wrong type under a key counts as absent.
//
// The client reads seven values from it (base URL, logger, exchange
// logger, Uniform, the per-attempt header function, the two byte-count
// callbacks) and one more of this code base: a mark that the bodies of a
// call must never reach a log line (registration, certificates, keys).
//
// Contexts are immutable values: copy them freely and use them from any
// number of threads at once.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/mhttp/exchange_logger.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mlog/logger.h"

namespace spedra::mhttp {

class Context {
 public:
  // The empty (background) context.
  Context() = default;

  // A new context with one entry more. Keys are names within a package
  // ("mhttp/url", "auth/cachedAuthResult").
  Context WithValue(std::string key, std::any value) const;
  // The newest value under `key`, or null.
  const std::any* Value(std::string_view key) const;
  // The newest value under `key` when it holds a T, else null.
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v != nullptr ? std::any_cast<T>(v) : nullptr;
  }
  bool IsBackground() const { return node_ == nullptr; }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string key;
    std::any value;
  };
  std::shared_ptr<const Node> node_;
};

using AttemptHeaderFn = std::function<Header()>;
using AddBytesFn = std::function<void(double)>;

Context ContextWithURL(const Context& ctx, std::string url);
std::string URLFromContext(const Context& ctx);  // "" when absent

Context ContextWithLogger(const Context& ctx, mlog::Logger logger);
mlog::Logger LoggerFromContext(const Context& ctx);  // a logger that writes nothing

Context ContextWithHTTPLogger(const Context& ctx, std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> HTTPLoggerFromContext(const Context& ctx);  // a nopLogger

Context ContextWithUniform(const Context& ctx, std::shared_ptr<Uniform> uniform);
// A standard Uniform whose hooks change nothing when absent.
std::shared_ptr<Uniform> UniformFromContext(const Context& ctx);

Context ContextWithAttemptHeaderFn(const Context& ctx, AttemptHeaderFn fn);
AttemptHeaderFn AttemptHeaderFnFromContext(const Context& ctx);  // gives an empty header set

Context ContextWithAddBytesInFn(const Context& ctx, AddBytesFn fn);
AddBytesFn AddBytesInFnFromContext(const Context& ctx);  // does nothing

Context ContextWithAddBytesOutFn(const Context& ctx, AddBytesFn fn);
AddBytesFn AddBytesOutFnFromContext(const Context& ctx);  // does nothing

// Marks calls whose request and answer bodies must never be logged.
Context ContextWithNoBodyLog(const Context& ctx);
bool NoBodyLogFromContext(const Context& ctx);

}  // namespace spedra::mhttp
