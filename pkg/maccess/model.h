// Model: the access-policy model, read from a small INI-like text.
//
//   [request_definition]
//   r = nspace, ip, dir
//
//   [policy_definition]
//   p = nspace, ip, dir, eft
//
//   [policy_effect]
//   e = priority(p.eft) || deny
//
//   [matchers]
//   m = keyMatch(r.nspace, p.nspace) && r.dir == p.dir
//
// Every section appears once, with one "key = value" line whose key is the
// section's letter; blank lines and lines starting with '#' are skipped,
// and a line ending in a backslash goes on on the next line.
//
// The effect is one of (blanks do not matter):
//   some(where (p.eft == allow))                            allowed when a matching rule allows
//   !some(where (p.eft == deny))                            allowed unless a matching rule denies
//   some(where (p.eft == allow)) && !some(where (p.eft == deny))
//                                                          both of the above
//   priority(p.eft) || deny                                 the first matching rule decides (in
//                                                          rule order, or by a numeric "priority"
//                                                          field when the policy defines one);
//                                                          none matching denies
// A policy without an "eft" field allows with every matching rule.
//
// The matcher is an expression over r.<field> and p.<field>, text literals
// in double or single quotes, ==, !=, !, &&, || (in rising order of
// precedence: ||, &&, == and !=, !) and parentheses, and the functions
// keyMatch, keyMatch2, globMatch, ipMatch and regexMatch (builtins.h). It
// is type-checked when read: comparisons take two texts or two truth
// values, the logical operators truth values, the functions texts, and the
// whole matcher must give a truth value.
//
// Thread safety: a Model is immutable once parsed and may be read by any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::maccess {

enum class Effect {
  kSomeAllow,        // some(where (p.eft == allow))
  kNoDeny,           // !some(where (p.eft == deny))
  kSomeAllowNoDeny,  // some(where (p.eft == allow)) && !some(where (p.eft == deny))
  kPriorityOrDeny,   // priority(p.eft) || deny
};

// One node of a parsed matcher.
struct Expr {
  enum class Kind { kRequestField, kPolicyField, kLiteral, kNot, kAnd, kOr, kEq, kNe, kCall };
  enum class Type { kText, kBool };
  Kind kind;
  Type type = Type::kText;
  size_t field = 0;                         // kRequestField, kPolicyField: index into the definition
  std::string text;                         // kLiteral: the value; kCall: the function name
  std::vector<std::unique_ptr<Expr>> args;  // operands or call arguments
};

// The deepest nesting of a matcher: a hostile model must not exhaust the
// stack of the parser or of the evaluation.
inline constexpr int kMaxMatcherDepth = 64;
// The most tokens in a matcher: chains of && and || nest one level per
// operator, so this bounds the depth of the parsed tree too.
inline constexpr size_t kMaxMatcherTokens = 4096;
// The largest model or rules file read, against a file that fills memory.
inline constexpr size_t kMaxPolicyFileBytes = 64u << 20;

struct Model {
  std::vector<std::string> request_fields;
  std::vector<std::string> policy_fields;
  Effect effect = Effect::kSomeAllow;
  std::unique_ptr<Expr> matcher;
  // Index of "eft" in policy_fields, or -1.
  int eft_field = -1;
  // Index of "priority" in policy_fields, or -1.
  int priority_field = -1;
};

merrors::Result<std::shared_ptr<const Model>> ParseModel(std::string_view text);

}  // namespace spedra::maccess
