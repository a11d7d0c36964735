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
// AccessCheck holds the check in force: the connection loop installs it
// (Config::Policy, SetPolicy, the reload), the request handlers ask it.
//
// Thread safety: the reload runs in Serve's thread; the engine it installs
// is immutable and shared by the request threads of every connection.
// AccessCheck may be set and asked from any thread at once: a check is
// swapped whole, while requests that took the previous one finish with it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/maccess/enforcer.h"
#include "pkg/merrors/error.h"
#include "pkg/msync/mutex.h"

namespace spedra::pbservice {

// Asks the access policy about (subject, client address, method word):
// true allows. Absent: every request passes.
using PolicyCheck =
    std::function<merrors::Result<bool>(std::string_view subject, std::string_view ip, std::string_view method)>;

class AccessCheck {
 public:
  // Replaces the check; an empty one lets every request pass.
  void Set(PolicyCheck check) SPEDRA_EXCLUDES(lock_);
  // Whether the request may go on; a check that fails refuses it.
  bool Allowed(std::string_view subject, std::string_view ip, std::string_view method) SPEDRA_EXCLUDES(lock_);

 private:
  msync::Mutex lock_;
  std::shared_ptr<const PolicyCheck> check_ SPEDRA_GUARDED_BY(lock_);
};

inline constexpr char kPolicyModelFile[] = "policy_model.conf";
inline constexpr char kPolicyRulesFile[] = "policy_rules.csv";

// The check that asks `engine` about (subject, address, method).
PolicyCheck PolicyCheckOf(std::shared_ptr<const maccess::Enforcer> engine);

// For tests: forgets that the PolicyRequired edit was asked for.
void ResetPolicyRequiredEditForTesting();

}  // namespace spedra::pbservice
