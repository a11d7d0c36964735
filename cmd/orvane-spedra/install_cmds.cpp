// `install` and `uninstall`. The installer is not built yet; both answer
// with the not-built error until it lands.
#include "cmd/orvane-spedra/common.h"

namespace spedra::orvane_spedra {

namespace {

struct InstallCLI : mcli::Command {
  bool DryRun = false;
  bool JSON = false;
  bool Sample = false;
  bool SkipAdminCheck = false;
};

struct UninstallCLI : mcli::Command {
  bool DryRun = false;
  bool JSON = false;
  bool SkipAdminCheck = false;
};

InstallCLI installCLI;
UninstallCLI uninstallCLI;

int InstallFunc(mcli::Command& cmd) {
  if (installCLI.Sample ? cmd.Args.size() > 1 : cmd.Args.size() != 1) return 1;
  return NotBuiltYet(cmd);
}

int UninstallFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  return NotBuiltYet(cmd);
}

constexpr const char* kSkipAdminCheckHelp =
    "Will skip the admin/root check and continue running as if it had such privileges.";
constexpr const char* kJSONHelp = "Output progress details as JSON objects rather than plain text.";

}  // namespace

void RegisterInstallCommands(const Groups& g) {
  g.root->AddSubcommand("install", &installCLI);
  installCLI.QuickHelp = "Install the spedra using built-in routines.";
  installCLI.Help =
      "\n{{.Command}} <install.json>\n\n"
      "The recommended steps are:\n\n"
      "    {{.Command}} --sample install.json\n\n"
      "This writes a sample install.json with all the defaults. Edit it to suit, then:\n\n"
      "    {{.Command}} --dry-run install.json\n\n"
      "and read what the installer would do. Then run the installation itself:\n\n"
      "    {{.Command}} install.json\n\n"
      "A file name of \"-\" reads the install data from standard input as a single JSON object.\n";
  installCLI.AddBool({"--dry-run"},
                     "Pretend to run the installation, outputting detail on the actions that would be taken.", "",
                     &installCLI.DryRun);
  installCLI.AddBool({"--json"}, kJSONHelp, "", &installCLI.JSON);
  installCLI.AddBool({"--sample"}, "Generate a sample install.json file.", "", &installCLI.Sample);
  installCLI.AddBool({"--skip-admin-check"}, kSkipAdminCheckHelp, "", &installCLI.SkipAdminCheck);
  installCLI.Func = InstallFunc;

  g.root->AddSubcommand("uninstall", &uninstallCLI);
  uninstallCLI.QuickHelp = "Uninstall the spedra using built-in routines.";
  uninstallCLI.Help =
      "\n{{.Command}} <uninstall.json>\n\n"
      "WARNING: UN-INSTALLING REMOVES ALL CACHED DATA AS WELL AS THE CONFIGURATION.\n\n"
      "After an installation, the file uninstall.json in the runtime directory of the persist directory describes "
      "what to remove. Running with --dry-run first is recommended:\n\n"
      "    {{.Command}} --dry-run uninstall.json\n\n"
      "A file name of \"-\" reads the data from standard input as a single JSON object.\n";
  uninstallCLI.AddBool({"--dry-run"},
                       "Pretend to run the un-installation, outputting detail on the actions that would be taken.", "",
                       &uninstallCLI.DryRun);
  uninstallCLI.AddBool({"--json"}, kJSONHelp, "", &uninstallCLI.JSON);
  uninstallCLI.AddBool({"--skip-admin-check"}, kSkipAdminCheckHelp, "", &uninstallCLI.SkipAdminCheck);
  uninstallCLI.Func = UninstallFunc;
}

}  // namespace spedra::orvane_spedra
