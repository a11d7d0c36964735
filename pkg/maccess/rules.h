// Rules: the access-policy rules, one a line in CSV form:
//
//   p, team-*, 10.0.0.0/8, get, allow
//   p, "a, b", *, put, deny
//
// Each line is "p" followed by exactly the fields of the model's policy
// definition. Fields are separated by commas and trimmed of blanks; a field
// in double quotes may hold commas and blanks, and "" inside it stands for
// one quote. Blank lines and lines starting with '#' are skipped. With an
// "eft" field its value must be "allow" or "deny"; with a "priority" field
// its value must be a whole number.
//
// Thread safety: immutable once parsed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/maccess/model.h"
#include "pkg/merrors/error.h"

namespace spedra::maccess {

struct Rule {
  std::vector<std::string> fields;  // in policy-definition order
  bool deny = false;                // the rule's effect
  int64_t priority = 0;
  size_t line = 0;
};

// The rules in the order they apply: file order, or by ascending priority
// (ties in file order) when the policy defines a "priority" field.
merrors::Result<std::vector<Rule>> ParseRules(const Model& model, std::string_view text);

}  // namespace spedra::maccess
