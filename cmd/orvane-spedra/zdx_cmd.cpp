// `tool zdx`: post one installer analytics event by hand, to the built-in
// analytics service, to another base URL, or (endpoint "test") only print
// the batch that would go.
#include <fmt/format.h>

#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "internal/config/config.h"
#include "internal/zdxcli/events.h"
#include "internal/zdxcli/payload_args.h"
#include "internal/zdxcli/senders.h"
#include "pkg/mnet/our_ip.h"
#include "product.h"

namespace spedra::orvane_spedra {

namespace {

struct ZdxCLI : mcli::Command {
  PersistOptions persist;
};

ZdxCLI zdxCLI;

// How long finding the local address towards the analytics service may take.
constexpr mtime::Duration kOurIPTimeout = mtime::Duration(60'000'000'000);

// Builds the payload, completes it to a batch, then prints or sends it. Fewer than three arguments
// return 1. A payload that cannot be built returns 2 before the address lookup and the
// configuration are tried.
int ZdxFunc(mcli::Command& cmd) {
  if (cmd.Args.size() < 3) return 1;
  const std::string& endpoint = cmd.Args[0];
  const std::string& event_command = cmd.Args[1];
  // Gets the whole argument list, endpoint included, so the event command is at index 1 there too.
  zdxcli::BuiltPayload built = zdxcli::BuildPayloadJSON(cmd.Args, Version);
  if (built.Error) {
    std::cout << fmt::format("ERROR: Invalid Input! {}", built.Error->Message()) << std::flush;
    return 2;
  }
  // The remote address goes with every batch, the printed one too.
  auto ip = mnet::OurIPToReachURL(zdxcli::BaseURL(), kOurIPTimeout);
  if (!ip) errexit(ip.error());
  auto cfg = config::GetConfig(zdxCLI.persist.Persist);
  if (!cfg) errexit(cfg.error());

  const zdxcli::ZdxEventBatch batch =
      zdxcli::BatchOf(built.EventName, std::move(built.Payload), built.Environment, (*cfg)->OrgID, Version, *ip);
  auto text = batch.MarshalJSON();
  if (!text) errexit(text.error());

  // Only these three spellings count; "tEST" would be taken as a base URL. The check comes before
  // the disable switch, so the batch can be printed even when sending is off.
  if (endpoint == "test" || endpoint == "Test" || endpoint == "TEST") {
    std::cout << *text << std::flush;
    return 0;
  }
  const bool use_default = endpoint == "default" || endpoint == "Default" || endpoint == "DEFAULT";
  // Applies to a custom endpoint as well as the default one, and counts as success.
  if (zdxcli::IsEnvZDXDisable()) {
    std::cout << "ZDX Disabled.\n" << std::flush;
    return 0;
  }
  const std::string base = use_default ? zdxcli::BaseURL() : endpoint;
  // A failed send ends the program here, so the line below appears only after the batch has gone
  // out.
  errexit(zdxcli::SendToZDX(batch, base));
  std::cout << fmt::format("Sending [{}] data to ZDX {} Endpoint [{}]\n", event_command,
                           use_default ? "DEFAULT" : "User Defined", base)
            << std::flush;
  return 0;
}

}  // namespace

void RegisterZdxCommand(const Groups& g) {
  g.tool->AddSubcommand("zdx", &zdxCLI);
  zdxCLI.QuickHelp = "Post JSON data to ZDX endpoint.";
  // Passes through fmt::format, hence the fourfold braces. The address shown is the constant
  // kDefaultBaseURL, while ZdxFunc asks BaseURL() when it runs.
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
      zdxcli::kDefaultBaseURL);
  zdxCLI.persist.Register(zdxCLI);
  zdxCLI.Func = ZdxFunc;
}

}  // namespace spedra::orvane_spedra
