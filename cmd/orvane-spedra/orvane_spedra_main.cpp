// The process entry of orvane-spedra: the hand-over to the installed copy,
// else the command tree.
#include <string>
#include <vector>

#include "cmd/orvane-spedra/common.h"
#include "cmd/orvane-spedra/handover.h"
#include "pkg/mcli/command.h"
#include "product.h"

int main(int argc, char** argv) {
  namespace os = spedra::orvane_spedra;
  const std::vector<std::string> args(argv, argv + argc);
  if (auto candidate = os::HandOverCandidate(args)) os::Exit(os::RunInstalledCopy(*candidate, args));
  spedra::CheckVersionOrAbort();
  spedra::mcli::Command& root = os::BuildTree(args.empty() ? std::string(spedra::ProductSlug) : args[0]);
  os::Exit(spedra::mcli::Run(root, args, spedra::mcli::ProcessIo()));
}
