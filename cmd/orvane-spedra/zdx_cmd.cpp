// `tool zdx`: post one analytics event by hand. The analytics client is not
// built yet; the command is registered with its help and answers with the
// not-built error until it lands.
#include <fmt/format.h>

#include "cmd/orvane-spedra/common.h"

namespace spedra::orvane_spedra {

namespace {

struct ZdxCLI : mcli::Command {
  PersistOptions persist;
};

ZdxCLI zdxCLI;

// The analytics ingestion service's built-in base address, shown in the
// help; a placeholder under ".invalid" like every built-in service URL.
// It moves to the analytics client when that lands.
constexpr const char* kZdxDefaultEndpoint = "https://zdx.orvane-spedra.invalid";

int ZdxFunc(mcli::Command& cmd) {
  if (cmd.Args.size() < 3) return 1;
  return NotBuiltYet(cmd);
}

}  // namespace

void RegisterZdxCommand(const Groups& g) {
  g.tool->AddSubcommand("zdx", &zdxCLI);
  zdxCLI.QuickHelp = "Post JSON data to ZDX endpoint.";
  zdxCLI.Help = fmt::format(
      "\n{{{{.Command}}}} <custom_endpoint> <cmd> <args> (send to custom endpoint)  \n"
      "{{{{.Command}}}} default <cmd> <args> (use the default defined endpoint: {})  \n"
      "{{{{.Command}}}} test <cmd> <args> (to test without sending to an endpoint)  \n"
      "\n"
      "Subcommands:  \n"
      "  InstallerDownloaded <os> <download_location> <org_id> <user_id> <env>  \n"
      "  InstallerStatus <os> <launched> <uninstalled> <env>  \n"
      "  InstallerCompletion <os> <completed> <error_type> <env> <versa_enabled> <pxmv2_enabled> "
      "<legacy_enabled>  \n",
      kZdxDefaultEndpoint);
  zdxCLI.persist.Register(zdxCLI);
  zdxCLI.Func = ZdxFunc;
}

}  // namespace spedra::orvane_spedra
