// `register` and `unregister`. The registration with the upstream service
// is not built yet; both answer with the not-built error until it lands.
#include "cmd/orvane-spedra/common.h"

namespace spedra::orvane_spedra {

namespace {

struct RegisterCLI : mcli::Command {
  AgentOptions agent;
};

struct UnregisterCLI : mcli::Command {
  AgentOptions agent;
};

RegisterCLI registerCLI;
UnregisterCLI unregisterCLI;

int RegisterFunc(mcli::Command& cmd) {
  if (cmd.Args.empty() || cmd.Args.size() > 2) return 1;
  return NotBuiltYet(cmd);
}

int UnregisterFunc(mcli::Command& cmd) {
  if (cmd.Args.empty()) return 1;
  return NotBuiltYet(cmd);
}

}  // namespace

void RegisterRegistrationCommands(const Groups& g) {
  g.root->AddSubcommand("register", &registerCLI);
  registerCLI.QuickHelp = "Register the agent for the first time.";
  registerCLI.Help =
      "\n{{.Command}} <type> [token]\n\n"
      "<type> is one of \"versa\", \"pxmv2\" or \"legacy\"; run the command once per type to enable several.  \n"
      "[token] is the registration token for \"versa\", found on the product's page of the Orvane developer "
      "dashboard.\n\n"
      "Examples:\n\n"
      "    {{.Command}} versa Rk52wq\n"
      "    {{.Command}} pxmv2\n"
      "    {{.Command}} legacy\n";
  registerCLI.agent.Register(registerCLI);
  registerCLI.Func = RegisterFunc;

  g.root->AddSubcommand("unregister", &unregisterCLI);
  unregisterCLI.QuickHelp = "Unregister an agent.";
  unregisterCLI.Help =
      "\n{{.Command}} <type>\n\n"
      "<type> is one of \"versa\", \"pxmv2\" or \"legacy\": the protocol to disable.\n";
  unregisterCLI.agent.Register(unregisterCLI);
  unregisterCLI.Func = UnregisterFunc;
}

}  // namespace spedra::orvane_spedra
