// `tool cairn`: dump a tracking database file.
#include "cmd/orvane-spedra/common.h"
#include "pkg/mcache/dump.h"

namespace spedra::orvane_spedra {

namespace {

mcli::Command cairnCLI;

int CairnFunc(mcli::Command& cmd) {
  // Just one argument, the path, is accepted; with any other count the handler returns 1 before a
  // dump starts.
  if (cmd.Args.size() != 1) return 1;
  // errexit comes back only for a status without error, so the 0 below means success.
  errexit(mcache::CairnDump(cmd.Args[0]));
  return 0;
}

}  // namespace

void RegisterCairnCommand(const Groups& g) {
  g.tool->AddSubcommand("cairn", &cairnCLI);
  cairnCLI.QuickHelp = "Debug access to the cairn.db (cache tracking).";
  cairnCLI.Help = "\n{{.Command}} <path-to-cairn.db>\n\nDumps information from <path-to-cairn.db>.\n";
  cairnCLI.Func = CairnFunc;
}

}  // namespace spedra::orvane_spedra
