// Enforcer: the access-policy engine. It is built from a model (model.h)
// and a list of rules (rules.h) and answers whether a request, given as
// the values of the model's request definition in order, is allowed.
//
//   auto e = maccess::Enforcer::Load("policy_model.conf", "policy_rules.csv");
//   if (!e) return e.error();
//   merrors::Result<bool> ok = (*e)->Enforce({"team-a", "10.1.2.3", "get"});
//
// The matcher is evaluated against the rules in the order they apply; the
// effect decides as soon as it can (the first matching rule under
// priority, the first matching allow under some-allow, the first matching
// deny under the deny forms). An error met before the decision (a builtin
// that cannot judge its arguments, a request of the wrong length) is the
// answer: callers count it as a denial.
//
// Thread safety: an Enforcer is immutable; Enforce may be called from any
// number of threads at once.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/maccess/model.h"
#include "pkg/maccess/rules.h"
#include "pkg/merrors/error.h"

namespace spedra::maccess {

class Enforcer {
 public:
  // Reads and parses both files; errors name the file.
  static merrors::Result<std::shared_ptr<const Enforcer>> Load(const std::string& model_path,
                                                               const std::string& rules_path);
  static merrors::Result<std::shared_ptr<const Enforcer>> FromText(std::string_view model_text,
                                                                   std::string_view rules_text);

  merrors::Result<bool> Enforce(std::span<const std::string_view> request) const;
  merrors::Result<bool> Enforce(std::initializer_list<std::string_view> request) const {
    return Enforce(std::span<const std::string_view>(request.begin(), request.size()));
  }

  const Model& model() const { return *model_; }
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  Enforcer(std::shared_ptr<const Model> model, std::vector<Rule> rules)
      : model_(std::move(model)), rules_(std::move(rules)) {}

  std::shared_ptr<const Model> model_;
  std::vector<Rule> rules_;
};

}  // namespace spedra::maccess
