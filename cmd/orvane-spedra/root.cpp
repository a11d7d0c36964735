// The root command, the group commands and `support-report`, and the
// building of the whole tree.
#include <fmt/format.h>

#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "internal/config/config.h"
#include "pkg/mtext/quote.h"
#include "product.h"

namespace spedra::orvane_spedra {

namespace {

// Parsed options of the bare program. AddBool is given the address of VersionOption and Color, so
// the parsed values land in this object and RootFunc reads them from there.
struct RootCLI : mcli::Command {
  bool VersionOption = false;
  bool Color = false;
};

struct SupportReportCLI : mcli::Command {
  PersistOptions persist;
};

// These objects are the command tree. Registration hands out their addresses and BuildTree returns
// a reference to rootCLI, so they have to live for the whole program and must not become locals.
RootCLI rootCLI;
mcli::Command cacheCLI;
mcli::Command cachePerfCLI;
mcli::Command configCLI;
mcli::Command dashboardCLI;
mcli::Command policyCLI;
mcli::Command toolCLI;
mcli::Command localAccountCLI;
SupportReportCLI supportReportCLI;

// Groups run only to show their help: without a subcommand, or with a word
// that names none.
int GroupFunc(mcli::Command&) { return 1; }

// Reads the global rootCLI and not its parameter, because the handler signature passes a plain
// mcli::Command, which has no VersionOption.
int RootFunc(mcli::Command&) {
  if (rootCLI.VersionOption) {
    std::cout << Version << "\n";
    return 0;
  }
  // Without --version the root answers with the same status as GroupFunc, which stands for showing
  // the help.
  return 1;
}

// Takes exactly one argument, the name of the zip file; none or two return 1 before the
// configuration is touched. Errors go through errexit, which must not return for an error, since
// *cfg is dereferenced right after the first check.
int SupportReportFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  auto cfg = config::GetConfigAs(supportReportCLI.persist.Persist, config::DefaultFileName(), true);
  if (!cfg) errexit(cfg.error());
  // Loading succeeds even for a directory without a configuration file and gives a new
  // configuration. Without this check a mistyped persist directory would yield a report about an
  // empty installation.
  if ((*cfg)->IsNew()) {
    errexit(merrors::Errorf(
        "the persist directory of {} does not seem to be an spedra installation [missing orvane-spedra.cfg]",
        mtext::Quote(supportReportCLI.persist.Persist)));
  }
  // The result is passed on whether or not it is an error; on success errexit comes back and the
  // command returns 0.
  errexit((*cfg)->SupportReport(cmd.Args[0]));
  return 0;
}

// This text does not pass through fmt::format, so the double braces are already the final form of
// the {{.Command}} placeholder.
constexpr const char* kGroupUsage = "\n{{.Command}} <subcommand> [args]...\n\n";

}  // namespace

void RegisterRootCommands(const Groups& g) {
  // fmt::format halves doubled braces, so {{{{.Command}}}} comes out as {{.Command}}, the
  // placeholder the plain literals below write directly. Only the two {} fields are filled in
  // here, with ProductName and Version.
  rootCLI.Help = fmt::format(
      "\n{} {}\n\nRun on a local network to speed up transactions with Orvane Services.\n\nMost users will use "
      "\"{{{{.Command}}}} register <token>\" for the first time and then \"{{{{.Command}}}} run\" from then on.\n\n"
      "The other tools are for advanced debugging.\n",
      ProductName, Version);
  rootCLI.AddBool({"--version"}, "Output version information.", "", &rootCLI.VersionOption);
  rootCLI.AddBool({"--color"}, "Controls color output; use --no-color to disable.", "terminal", &rootCLI.Color);
  rootCLI.Func = RootFunc;

  // Fills in a group whose help is the shared usage line followed by its own text. For cache that
  // gives the line with <subcommand> [args]..., an empty line, and then "The cache subcommand
  // contains...".
  auto group = [&](mcli::Command* cmd, std::string quick, const std::string& text) {
    cmd->QuickHelp = std::move(quick);
    cmd->Help = std::string(kGroupUsage) + text;
    cmd->Func = GroupFunc;
  };
  g.root->AddSubcommand("cache", g.cache);
  group(g.cache, "Tools for working with actual cache contents.",
        "The cache subcommand contains tools for working with the actual cache contents.\n");
  g.root->AddSubcommand("config", g.config);
  group(g.config, "Tools for working with the orvane-spedra.cfg file.",
        "The config subcommand contains tools for working with the orvane-spedra.cfg file.\n");
  g.root->AddSubcommand("dashboard", g.dashboard);
  group(g.dashboard, "Tools for working with the built-in dashboard website.",
        "The dashboard subcommand contains tools related to the built-in dashboard website for the spedra.\n");
  g.root->AddSubcommand("tool", g.tool);
  group(g.tool, "Debugging tools.",
        "Advanced debugging tools.\n\nWARNING: These commands and their arguments may change or be removed in "
        "future releases.\n");
  // Attached to cache and not to the root, so it is reached as "cache perf". It gets only a short
  // help, which is why it does not go through the helper above.
  g.cache->AddSubcommand("perf", g.cache_perf);
  g.cache_perf->QuickHelp = "Tools for quick cache performance tests.";
  g.cache_perf->Func = GroupFunc;

  // The policy and local-account groups are filled in for every build, but attached further down
  // only in test builds.
  g.policy->QuickHelp = "Manages a policy table feature.";
  g.policy->Help =
      "\n{{.Command}} <subcommand> \n\n"
      "THIS FEATURE IS FOR INTERNAL ORVANE TEST BUILDS.\n\n"
      "This enables the policy table feature, with which an admin can control access of the request types by "
      "client IP address.\n\n"
      "Policy syntax: [ p, ns, ip, act, eft ]  \n"
      "p is the policy type.  \n"
      "ns is a namespace, any text.  \n"
      "ip is an IP address or CIDR block.  \n"
      "act is one of head, get, put, delete, delete_namespace, list_namespaces, keys_since, push, pull.  \n"
      "eft is allow or deny.\n\n"
      "For example, this denies put requests from 10.5.19.2:\n\n"
      "    [p, default, 10.5.19.2, put, deny]\n";
  g.policy->Func = GroupFunc;
  g.local_account->QuickHelp = "Manage a local account.";
  g.local_account->Help = std::string(kGroupUsage) +
                          "THIS FEATURE IS FOR INTERNAL ORVANE TEST BUILDS.\n\n"
                          "Local accounts are stored in accounts.cfg on the machine where the agent runs. They are "
                          "used with the PXMV2 protocol (the editor's asset-import protocol, version 2, also called "
                          "the Spedra Protobuf Protocol) and are useful when the agent runs in \"disconnected "
                          "mode\", not managed upstream.\n";
  g.local_account->Func = GroupFunc;
  // In other builds these two groups have no parent and cannot be reached from the root. The
  // objects still exist, so g.policy and g.local_account stay valid pointers for the registration
  // functions that run later.
  if (TestBuild()) {
    g.root->AddSubcommand("policy", g.policy);
    g.tool->AddSubcommand("local-account", g.local_account);
  }

  g.root->AddSubcommand("support-report", &supportReportCLI);
  supportReportCLI.QuickHelp = "Gather information for a report to Orvane Support.";
  supportReportCLI.Help =
      "\n{{.Command}} <filename.zip>\n\n"
      "Gather information for a report to Orvane Support.\n\n"
      "This creates <filename.zip> to send to Orvane Support. It holds the orvane-spedra.cfg file with sensitive "
      "fields redacted, the last ten megabytes of the orvane-spedra.log and orvane-spedra.run.log files, and the "
      "orvane-spedra.metrics file (a snapshot of the HTTP /metrics endpoint).\n";
  // Binds the persist options to the same object that SupportReportFunc reads; registering another
  // copy would leave the handler with the defaults.
  supportReportCLI.persist.Register(supportReportCLI);
  supportReportCLI.Func = SupportReportFunc;
}

// Builds the tree on the first call and returns the same root on later ones, whose program
// argument is then ignored. The flag is a plain bool, so calls must not overlap.
mcli::Command& BuildTree(std::string_view program) {
  static bool built = false;
  if (built) return rootCLI;
  built = true;
  // The initialisers are positional and must follow the member order of Groups. Several are plain
  // mcli::Command pointers, so swapping two of them would still compile and hang subcommands under
  // the wrong group.
  const Groups g{&rootCLI, &cacheCLI, &cachePerfCLI, &configCLI, &dashboardCLI, &policyCLI, &toolCLI, &localAccountCLI};
  RegisterRootCommands(g);
  RegisterConfigCommands(g);
  RegisterDashboardCommands(g);
  RegisterCertCommand(g);
  RegisterCairnCommand(g);
  RegisterZdxCommand(g);
  RegisterPolicyCommands(g);
  RegisterLocalAccountCommands(g);
  RegisterRunCommands(g);
  RegisterCacheClientCommands(g, program);
  RegisterInstallCommands(g);
  RegisterRegistrationCommands(g);
  RegisterPerfCommands(g);
  RegisterLoadTestCommands(g);
  return rootCLI;
}

}  // namespace spedra::orvane_spedra
