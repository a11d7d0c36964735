// `policy init` (test builds): the access-policy files of the Protobuf
// service.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"

namespace spedra::orvane_spedra {

namespace {

struct PolicyInitCLI : mcli::Command {
  PersistOptions persist;
};

PolicyInitCLI policyInitCLI;

constexpr std::string_view kModelText =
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

constexpr std::string_view kRulesText =
    "p, *,*, delete, allow\n"
    "p,*,*,delete_namespace, allow\n"
    "p, *,*, get, allow\n"
    "p, *,*, head, allow\n"
    "p,*,*, put, allow\n"
    "p,*,*,list_namespaces, allow\n"
    "p,*,*,keys_since, allow\n"
    "p,*,*, push, allow\n"
    "p,*,*, pull, allow\n";

// Writes the file unless one is there already; an existing file is kept
// whatever it holds.
void InitFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      std::cerr << mtext::Quote(path) << " exists; skipping initialization\n" << std::flush;
      return;
    }
    errexit(merrors::Error::Os("open", path, errno));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      errexit(merrors::Error::Os("write", path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) errexit(merrors::Error::Os("close", path, errno));
}

int PolicyInitFunc(mcli::Command&) {
  const std::string& persist = policyInitCLI.persist.Persist;
  InitFile(mfilepath::Join({persist, "policy_model.conf"}), kModelText);
  InitFile(mfilepath::Join({persist, "policy_rules.csv"}), kRulesText);
  return 0;
}

}  // namespace

void RegisterPolicyCommands(const Groups& g) {
  g.policy->AddSubcommand("init", &policyInitCLI);
  policyInitCLI.QuickHelp = "Initializes the policy table feature.";
  policyInitCLI.Help = "Creates the policy table files in the persist path directory.\n";
  policyInitCLI.persist.Register(policyInitCLI);
  policyInitCLI.Func = PolicyInitFunc;
}

}  // namespace spedra::orvane_spedra
