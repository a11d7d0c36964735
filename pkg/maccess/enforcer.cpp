/*
 * Builds an access engine from a model and a rule list, then answers requests by trying the rules
 * in the order they are stored. For each rule Enforce has Eval walk the model's matcher tree, and
 * the effect turns a match into the answer or lets the loop go on. An error from parsing or
 * evaluation goes straight back to the caller in place of a decision. Eval indexes the request
 * without a check of its own, so the length test must come before the loop.
 */
#include "pkg/maccess/enforcer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "pkg/maccess/builtins.h"
#include "pkg/mfs/read_file.h"

namespace spedra::maccess {
namespace {

// Result of one node: b counts when is_bool is set, text otherwise. The text is a view into the
// request, the rule or the matcher tree and must not outlive them.
struct Value {
  bool is_bool = false;
  bool b = false;
  std::string_view text;
};

// Recursive, operands first. The operators read b or text without testing is_bool, so they rely on
// ParseModel to refuse a matcher such as "!r.a".
merrors::Result<Value> Eval(const Expr& e, std::span<const std::string_view> request, const Rule& rule) {
  switch (e.kind) {
    case Expr::Kind::kRequestField:
      return Value{false, false, request[e.field]};
    case Expr::Kind::kPolicyField:
      return Value{false, false, rule.fields[e.field]};
    case Expr::Kind::kLiteral:
      return Value{false, false, e.text};
    case Expr::Kind::kNot: {
      auto v = Eval(*e.args[0], request, rule);
      if (!v) return v;
      return Value{true, !v->b, {}};
    }
    case Expr::Kind::kAnd:
    case Expr::Kind::kOr: {
      auto l = Eval(*e.args[0], request, rule);
      if (!l) return l;
      // Short-circuit: the right side is not looked at once the left decides.
      if (e.kind == Expr::Kind::kAnd && !l->b) return Value{true, false, {}};
      if (e.kind == Expr::Kind::kOr && l->b) return Value{true, true, {}};
      auto r = Eval(*e.args[1], request, rule);
      if (!r) return r;
      return Value{true, r->b, {}};
    }
    case Expr::Kind::kEq:
    case Expr::Kind::kNe: {
      auto l = Eval(*e.args[0], request, rule);
      if (!l) return l;
      auto r = Eval(*e.args[1], request, rule);
      if (!r) return r;
      // Only the left side's kind is looked at, so both sides must be of one kind; otherwise an
      // unset member would be compared.
      const bool same = l->is_bool ? l->b == r->b : l->text == r->text;
      return Value{true, e.kind == Expr::Kind::kEq ? same : !same, {}};
    }
    case Expr::Kind::kCall: {
      auto a = Eval(*e.args[0], request, rule);
      if (!a) return a;
      auto b = Eval(*e.args[1], request, rule);
      if (!b) return b;
      auto got = CallBuiltin(e.text, a->text, b->text);
      if (!got) return merrors::Fail(got.error());
      return Value{true, *got, {}};
    }
  }
  return merrors::Failf("unknown expression");
}

merrors::Result<std::string> ReadPolicyFile(const std::string& path) {
  struct stat st;
  // A failed stat is passed over, so that ReadFile reports a missing file. A file of exactly the
  // limit is still read.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxPolicyFileBytes) {
    return merrors::Failf("{}: larger than {} bytes", path, kMaxPolicyFileBytes);
  }
  return mfs::ReadFile(path);
}

}  // namespace

merrors::Result<std::shared_ptr<const Enforcer>> Enforcer::FromText(std::string_view model_text,
                                                                    std::string_view rules_text) {
  auto model = ParseModel(model_text);
  if (!model) return merrors::Fail(model.error());
  auto rules = ParseRules(**model, rules_text);
  if (!rules) return merrors::Fail(rules.error());
  return std::shared_ptr<const Enforcer>(new Enforcer(std::move(*model), std::move(*rules)));
}

merrors::Result<std::shared_ptr<const Enforcer>> Enforcer::Load(const std::string& model_path,
                                                                const std::string& rules_path) {
  auto model_text = ReadPolicyFile(model_path);
  if (!model_text) return merrors::Fail(model_text.error());
  auto rules_text = ReadPolicyFile(rules_path);
  if (!rules_text) return merrors::Fail(rules_text.error());
  // The parsing steps of FromText are repeated here because each error has to carry the path of
  // its own file.
  auto model = ParseModel(*model_text);
  if (!model) return merrors::Fail(model.error().Wrap(model_path));
  auto rules = ParseRules(**model, *rules_text);
  if (!rules) return merrors::Fail(rules.error().Wrap(rules_path));
  return std::shared_ptr<const Enforcer>(new Enforcer(std::move(*model), std::move(*rules)));
}

merrors::Result<bool> Enforcer::Enforce(std::span<const std::string_view> request) const {
  if (request.size() != model_->request_fields.size()) {
    return merrors::Failf("the request has {} values, the request definition {}", request.size(),
                          model_->request_fields.size());
  }
  bool allowed_seen = false;
  for (const Rule& rule : rules_) {
    auto v = Eval(*model_->matcher, request, rule);
    if (!v) return merrors::Fail(v.error());
    if (!v->b) continue;
    switch (model_->effect) {
      case Effect::kPriorityOrDeny:
        return !rule.deny;
      case Effect::kSomeAllow:
        if (!rule.deny) return true;
        break;
      case Effect::kNoDeny:
        if (rule.deny) return false;
        break;
      case Effect::kSomeAllowNoDeny:
        if (rule.deny) return false;
        // An allow cannot decide yet, since a later rule may still deny.
        allowed_seen = true;
        break;
    }
  }
  // No rule settled the request. With an empty rule list only kNoDeny allows, as allowed_seen is
  // still false.
  switch (model_->effect) {
    case Effect::kPriorityOrDeny:
    case Effect::kSomeAllow:
      return false;
    case Effect::kNoDeny:
      return true;
    case Effect::kSomeAllowNoDeny:
      return allowed_seen;
  }
  return false;
}

}  // namespace spedra::maccess
