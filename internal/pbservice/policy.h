// The access policy of StandardPBService (test builds): at every accepted
// connection the two files "policy_model.conf" and "policy_rules.csv" in
// the persist directory are loaded into a new engine (pkg/maccess), which
// then decides every request but Info by (namespace, client address,
// method word). The request definition of the model must therefore name
// three fields.
//
//   both files missing   the current engine stays (none at first), unless
//                        PolicyRequired is on: Serve ends
//   one file missing     Serve ends ("error loading policy (model file): ...")
//   files that do not    logged "could not interpret policy files"; Serve
//   load                 ends with the engine's error
//
// Once files have loaded, the saved configuration is told to require them
// from the next start on (PolicyRequired); the running configuration only
// changes at a restart, so the edit is asked for once per process.
//
// Thread safety: the reload runs in Serve's thread; the engine it installs
// is immutable and shared by the request threads of every connection.
#pragma once

#include <memory>

#include "internal/pbservice/service.h"
#include "pkg/maccess/enforcer.h"

namespace spedra::pbservice {

inline constexpr char kPolicyModelFile[] = "policy_model.conf";
inline constexpr char kPolicyRulesFile[] = "policy_rules.csv";

// The check that asks `engine` about (subject, address, method).
PolicyCheck PolicyCheckOf(std::shared_ptr<const maccess::Enforcer> engine);

// For tests: forgets that the PolicyRequired edit was asked for.
void ResetPolicyRequiredEditForTesting();

}  // namespace spedra::pbservice
