// `run` (the service monitor) and `tool wrun` (the host process). The
// agent supervisor is not built yet; both answer with the not-built error
// until it lands.
#include "cmd/orvane-spedra/common.h"

namespace spedra::orvane_spedra {

namespace {

struct RunCLI : mcli::Command {
  RunOptions run;
};

struct WrunCLI : mcli::Command {
  RunOptions run;
};

RunCLI runCLI;
WrunCLI wrunCLI;

int RunFunc(mcli::Command& cmd) { return NotBuiltYet(cmd); }
int WrunFunc(mcli::Command& cmd) { return NotBuiltYet(cmd); }

}  // namespace

void RegisterRunCommands(const Groups& g) {
  g.root->AddSubcommand("run", &runCLI);
  runCLI.QuickHelp = "Run the agent.";
  runCLI.Help =
      "\n{{.Command}}\n\n"
      "Runs the agent, starting up any configured services for use.\n\n"
      "# Process management details\n\n"
      "Two processes run: this \"run\" process and its \"tool wrun\" child, which \"run\" launches with the same "
      "command-line options. The split serves automatic upgrades and restarts from the dashboard.\n\n"
      "The service may download a new version of itself and store it as orvane-spedra-next. During the "
      "maintenance window (midnight by default) \"tool wrun\" exits, and \"run\" renames orvane-spedra-next to "
      "orvane-spedra, keeping an orvane-spedra-previous when an orvane-spedra was there, and launches it with "
      "\"tool wrun\" again.\n\n"
      "The \"run\" process never exits unless asked to shut down, so it keeps running the installed version it "
      "started with, which may be older; the part of the code that it uses is small.\n\n"
      "Automatic upgrades are turned off with \"config set NoAutoUpdates true\"; any orvane-spedra or "
      "orvane-spedra-next files should then be removed from the persist directory, or \"run\" uses them to launch "
      "\"tool wrun\".\n";
  runCLI.run.Register(runCLI);
  runCLI.Func = RunFunc;

  g.tool->AddSubcommand("wrun", &wrunCLI);
  wrunCLI.QuickHelp = "Run the agent (called by \"orvane-spedra run\" usually).";
  wrunCLI.Help =
      "\n{{.Command}}\n\n"
      "Runs the agent, starting up any configured services for use.\n\n"
      "This is usually launched by \"run\" and not directly; see the help of \"run\" for details.\n";
  wrunCLI.run.Register(wrunCLI);
  wrunCLI.Func = WrunFunc;
}

}  // namespace spedra::orvane_spedra
