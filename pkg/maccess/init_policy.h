// The starting access policy that `policy init` writes into the persist
// directory ("policy_model.conf" and "policy_rules.csv"): a model of
// namespace, client address and direction with priority effects, and rules
// that allow every request. Kept here so the command and the tests of the
// engine and of the Protobuf service read the very same text.
//
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace spedra::maccess {

inline constexpr std::string_view kInitModelText =
    "[request_definition]\n"
    "r = nspace, ip, dir\n"
    "\n"
    "[policy_definition]\n"
    "p = nspace, ip, dir, eft\n"
    "\n"
    "[policy_effect]\n"
    "e = priority(p.eft) || deny\n"
    "\n"
    "[matchers]\n"
    "m = keyMatch(r.nspace,p.nspace) && (keyMatch(r.ip,p.ip) || ipMatch(r.ip,p.ip)) && r.dir == p.dir\n";

inline constexpr std::string_view kInitRulesText =
    "p, *,*, delete, allow\n"
    "p,*,*,delete_namespace, allow\n"
    "p, *,*, get, allow\n"
    "p, *,*, head, allow\n"
    "p,*,*, put, allow\n"
    "p,*,*,list_namespaces, allow\n"
    "p,*,*,keys_since, allow\n"
    "p,*,*, push, allow\n"
    "p,*,*, pull, allow\n";

}  // namespace spedra::maccess
