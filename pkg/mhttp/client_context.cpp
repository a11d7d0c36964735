/*
 * Builds a request context as a linked chain of immutable nodes and reads typed values back out of
 * it. A setter puts a node in front through WithValue; a getter walks the chain through ValueAs
 * and turns a missing or mistyped value into a default that the caller can use without a check.
 * The two functions of a pair must agree on the key constant and on the exact stored type, since
 * any_cast does not convert.
 */
#include "pkg/mhttp/client_context.h"

namespace spedra::mhttp {
namespace {

// The keys of this package, in the order of the request-context table.
constexpr char kURLKey[] = "mhttp/0";
constexpr char kLoggerKey[] = "mhttp/1";
constexpr char kHTTPLoggerKey[] = "mhttp/2";
constexpr char kUniformKey[] = "mhttp/3";
constexpr char kAttemptHeaderFnKey[] = "mhttp/4";
constexpr char kAddBytesInFnKey[] = "mhttp/5";
constexpr char kAddBytesOutFnKey[] = "mhttp/6";
constexpr char kNoBodyLogKey[] = "mhttp/no-body-log";

// Built at the first call and then shared by all contexts that carry no Uniform of their own.
std::shared_ptr<Uniform> PlainUniform() {
  static const std::shared_ptr<Uniform> u = NewUniform(nullptr, nullptr, nullptr);
  return u;
}

}  // namespace

Context Context::WithValue(std::string key, std::any value) const {
  Context out;
  // The new node points at this context's node, so the older entries are shared, not copied, and
  // the shared_ptr keeps them alive as long as a newer context needs them.
  out.node_ = std::make_shared<const Node>(Node{node_, std::move(key), std::move(value)});
  return out;
}

const std::any* Context::Value(std::string_view key) const {
  // Goes from the newest node to the oldest: after "b" was set over "a" under one key, the walk
  // stops at "b". The returned pointer is good only while some context still holds that node.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context ContextWithURL(const Context& ctx, std::string url) { return ctx.WithValue(kURLKey, std::move(url)); }
std::string URLFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(kURLKey);
  return v != nullptr ? *v : std::string();
}

Context ContextWithLogger(const Context& ctx, mlog::Logger logger) {
  return ctx.WithValue(kLoggerKey, std::move(logger));
}
mlog::Logger LoggerFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<mlog::Logger>(kLoggerKey);
  return v != nullptr ? *v : mlog::Logger::Nop();
}

Context ContextWithHTTPLogger(const Context& ctx, std::shared_ptr<Logger> logger) {
  return ctx.WithValue(kHTTPLoggerKey, std::move(logger));
}
std::shared_ptr<Logger> HTTPLoggerFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<Logger>>(kHTTPLoggerKey);
  // An entry can hold a null pointer; it gets the default just like a missing entry.
  return v != nullptr && *v ? *v : NewNOPLogger();
}

Context ContextWithUniform(const Context& ctx, std::shared_ptr<Uniform> uniform) {
  return ctx.WithValue(kUniformKey, std::move(uniform));
}
std::shared_ptr<Uniform> UniformFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<Uniform>>(kUniformKey);
  return v != nullptr && *v ? *v : PlainUniform();
}

Context ContextWithAttemptHeaderFn(const Context& ctx, AttemptHeaderFn fn) {
  return ctx.WithValue(kAttemptHeaderFnKey, std::move(fn));
}
AttemptHeaderFn AttemptHeaderFnFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<AttemptHeaderFn>(kAttemptHeaderFnKey);
  // Calling an empty std::function throws, so an empty one is replaced like a missing one.
  if (v != nullptr && *v) return *v;
  return [] { return Header(); };
}

Context ContextWithAddBytesInFn(const Context& ctx, AddBytesFn fn) {
  return ctx.WithValue(kAddBytesInFnKey, std::move(fn));
}
AddBytesFn AddBytesInFnFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<AddBytesFn>(kAddBytesInFnKey);
  if (v != nullptr && *v) return *v;
  return [](double) {};
}

Context ContextWithAddBytesOutFn(const Context& ctx, AddBytesFn fn) {
  return ctx.WithValue(kAddBytesOutFnKey, std::move(fn));
}
AddBytesFn AddBytesOutFnFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<AddBytesFn>(kAddBytesOutFnKey);
  if (v != nullptr && *v) return *v;
  return [](double) {};
}

Context ContextWithNoBodyLog(const Context& ctx) { return ctx.WithValue(kNoBodyLogKey, true); }
bool NoBodyLogFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<bool>(kNoBodyLogKey);
  return v != nullptr && *v;
}

}  // namespace spedra::mhttp
