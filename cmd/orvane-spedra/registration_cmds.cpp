// `register` and `unregister`: switch one protocol of the persist
// directory's configuration on or off, registering with the upstream
// service first for a Versa token.
#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "internal/clinstaller/clinstaller.h"
#include "internal/config/config.h"
#include "internal/config/file_update.h"

namespace spedra::orvane_spedra {

namespace {

struct RegisterCLI : mcli::Command {
  AgentOptions agent;
};

struct UnregisterCLI : mcli::Command {
  AgentOptions agent;
};

// The command functions read their parsed options from these objects, not from the command they
// are passed.
RegisterCLI registerCLI;
UnregisterCLI unregisterCLI;

// Does not return on a load error, so callers may use the pointer without a check.
config::ConfigPtr LoadOrExit(const std::string& persist) {
  auto cfg = config::GetConfig(persist);
  if (!cfg) errexit(merrors::Error::WithCause("GetConfig error: " + cfg.error().Message(), cfg.error()));
  return *cfg;
}

// Switches one protocol on the file as it is now, keeping what a running
// agent saved meanwhile.
void SetProtocol(const config::Config& cfg, bool config::Config::*flag, bool on) {
  // The member pointer selects the flag, so one function serves all three protocols. The change is
  // applied to the configuration handed to the callback, not to `cfg`, which may be older.
  auto saved = config::UpdateFile(cfg, [flag, on](config::Config& file) {
    file.*flag = on;
    return merrors::Status();
  });
  if (!saved) errexit(saved.error());
}

int RegisterFunc(mcli::Command& cmd) {
  // Returning 1 is the usage-error path, on which the command's options are printed; real failures
  // leave through errexit with their own message.
  if (cmd.Args.empty() || cmd.Args.size() > 2) return 1;
  const std::string& type = cmd.Args[0];
  const std::string& persist = registerCLI.agent.Persist;
  bool has_token = cmd.Args.size() == 2;
  // A type with the wrong number of arguments matches no branch and reaches the final return 1, as
  // "pxmv2 extra" does.
  if (type == "pxmv2" && !has_token) {
    errexit(clinstaller::EnablePXMV2(persist));
    return 0;
  }
  if (type == "versa" && has_token) {
    // An unset Debug option counts as false.
    errexit(clinstaller::RegisterVersa(persist, cmd.Args[1], 120, 5, registerCLI.agent.LogStdout,
                                       registerCLI.agent.LogStdoutAlso, true, registerCLI.agent.Debug.value_or(false),
                                       std::cout));
    return 0;
  }
  // Reached only without a token, because the branch above took the other case.
  if (type == "versa") {
    config::ConfigPtr cfg = LoadOrExit(persist);
    // Already enabled counts as success, before the host name is looked at and without touching
    // the file.
    if (cfg->VersaEnabled) return 0;
    // A stored host name takes the place of the token: with one present, Versa can be switched
    // back on without registering again.
    if (cfg->AgentHostName.empty()) errexit(merrors::Error("token required to enable Versa initially"));
    SetProtocol(*cfg, &config::Config::VersaEnabled, true);
    return 0;
  }
  if (type == "legacy" && !has_token) {
    // The temporary pointer lives until the whole call ends, so the reference passed stays valid.
    SetProtocol(*LoadOrExit(persist), &config::Config::LegacyEnabled, true);
    return 0;
  }
  return 1;
}

int UnregisterFunc(mcli::Command& cmd) {
  if (cmd.Args.empty()) return 1;
  // Loaded before the type is checked, so an unreadable directory is reported as a GetConfig error
  // even when the type is unknown.
  config::ConfigPtr cfg = LoadOrExit(unregisterCLI.agent.Persist);
  // Stays null for an unknown type, which then ends as a usage error.
  bool config::Config::*flag = nullptr;
  if (cmd.Args[0] == "pxmv2") flag = &config::Config::PXMV2Enabled;
  if (cmd.Args[0] == "versa") flag = &config::Config::VersaEnabled;
  if (cmd.Args[0] == "legacy") flag = &config::Config::LegacyEnabled;
  if (flag == nullptr || cmd.Args.size() != 1) return 1;
  // Clears just the flag; the stored AgentHostName remains, so a later `register versa` needs no
  // token.
  SetProtocol(*cfg, flag, false);
  return 0;
}

}  // namespace

// Both commands hang from the root, so `g.root` must be set before this runs.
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
