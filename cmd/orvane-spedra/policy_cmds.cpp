// `policy init` (test builds): the access-policy files of the Protobuf
// service.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "pkg/maccess/init_policy.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"

namespace spedra::orvane_spedra {

namespace {

struct PolicyInitCLI : mcli::Command {
  PersistOptions persist;
};

// Static because the command tree keeps its address after registration, and PolicyInitFunc reads
// the parsed options from it.
PolicyInitCLI policyInitCLI;

// Writes the file unless one is there already; an existing file is kept
// whatever it holds.
void InitFile(const std::string& path, std::string_view text) {
  // O_EXCL makes the existence check and the creation one step, so of two runs at once just one
  // gets to write the file. The umask narrows mode 0666.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      std::cerr << mtext::Quote(path) << " exists; skipping initialization\n" << std::flush;
      return;
    }
    // The code below relies on errexit not returning for an error, since fd is negative here.
    errexit(merrors::Error::Os("open", path, errno));
  }
  std::string_view rest = text;
  // write may take only part of the text, so the loop goes on from where it stopped and repeats a
  // call interrupted by a signal.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      errexit(merrors::Error::Os("write", path, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) errexit(merrors::Error::Os("close", path, errno));
}

int PolicyInitFunc(mcli::Command&) {
  const std::string& persist = policyInitCLI.persist.Persist;
  // Each file is decided separately: an existing model file does not stop the rules file from
  // being created.
  InitFile(mfilepath::Join({persist, "policy_model.conf"}), maccess::kInitModelText);
  InitFile(mfilepath::Join({persist, "policy_rules.csv"}), maccess::kInitRulesText);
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
