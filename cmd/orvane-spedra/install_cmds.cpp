// `install` and `uninstall`: the built-in installer, re-run as
// administrator when started by another user.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "cmd/orvane-spedra/common.h"
#include "internal/clinstaller/clinstaller.h"
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::orvane_spedra {

namespace {

// The option structs are filled through pointers handed to the parser in RegisterInstallCommands;
// InstallFunc and UninstallFunc then read them from the globals below and take only the positional
// arguments from the command they are passed.
struct InstallCLI : mcli::Command {
  bool DryRun = false;
  bool JSON = false;
  bool Sample = false;
  bool SkipAdminCheck = false;
  // Empty on a direct start. An elevated re-run carries the original executable's path here,
  // because its own first argument names a temporary copy.
  std::string InstallerPath;
};

struct UninstallCLI : mcli::Command {
  bool DryRun = false;
  bool JSON = false;
  bool SkipAdminCheck = false;
  std::string InstallerPath;
};

// These need static lifetime: registration keeps the addresses of the commands and their fields,
// which are used after RegisterInstallCommands has returned.
InstallCLI installCLI;
UninstallCLI uninstallCLI;

// The first process argument, as the executable was started.
std::string Argv0() {
  // The kernel separates the arguments with NUL bytes, so "a\0install\0" yields "a". If the file
  // cannot be read, the result is an empty string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.substr(0, all.find('\0'));
}

clinstaller::Host MakeHost(const std::string& installer_path) {
  // After a re-run as administrator the process is a temporary copy; the
  // service must name the original executable.
  clinstaller::Host host = clinstaller::Host::System(installer_path.empty() ? Argv0() : installer_path);
  return host;
}

// Re-runs the command as administrator; returns the status to end with.
int Elevate(const char* verb, const std::string& file, bool dry_run, bool json) {
  // Both paths are made absolute, so the re-run does not depend on its working directory to find
  // them.
  auto exe = clinstaller::AbsPath(Argv0());
  if (!exe) errexit(exe.error());
  auto abs_file = clinstaller::AbsPath(file);
  if (!abs_file) errexit(abs_file.error());
  // Only these two options need passing on. --sample is served before any elevation, and
  // --skip-admin-check being set means this function is not reached.
  std::vector<std::string> args{*exe, verb, *abs_file};
  if (dry_run) args.push_back("--dry-run");
  if (json) args.push_back("--json");
  clinstaller::Host host = MakeHost("");
  // Stays 0 unless the re-run reports a child's failure status. A nonzero value becomes this
  // command's own status; 0 on failure ends in the administrator-required error instead.
  int child = 0;
  auto st = clinstaller::RerunAsAdmin(args, host, &child);
  if (st) return 0;
  std::cerr << st.error().Message() << std::endl;
  if (child != 0) return child;
  errexit(ErrAdminRequired);
}

int InstallFunc(mcli::Command& cmd) {
  // Handled ahead of the admin check, so writing a sample does not elevate. The file name is
  // optional here and falls back to install.json.
  if (installCLI.Sample) {
    if (cmd.Args.size() > 1) return 1;
    errexit(clinstaller::DefaultData().WriteTo(cmd.Args.empty() ? "install.json" : cmd.Args[0]));
    return 0;
  }
  if (cmd.Args.size() != 1) return 1;
  // A dry run elevates too. The elevated child passes AmAdmin and goes on to the installation
  // below, so the re-run does not repeat itself.
  if (!installCLI.SkipAdminCheck && !clinstaller::AmAdmin()) {
    return Elevate("install", cmd.Args[0], installCLI.DryRun, installCLI.JSON);
  }
  clinstaller::Host host = MakeHost(installCLI.InstallerPath);
  // JSON comes before dry run here, while Elevate takes them the other way round. Both are bool,
  // so a swap would compile unnoticed and could turn a dry run into a real installation. errexit
  // returns when there is no error, which leads to status 0.
  errexit(clinstaller::Install(cmd.Args[0], std::cin, std::cout, installCLI.JSON, installCLI.DryRun, host));
  return 0;
}

// Follows the same path as InstallFunc without the sample branch, so exactly one file argument is
// required in every case.
int UninstallFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  if (!uninstallCLI.SkipAdminCheck && !clinstaller::AmAdmin()) {
    return Elevate("uninstall", cmd.Args[0], uninstallCLI.DryRun, uninstallCLI.JSON);
  }
  clinstaller::Host host = MakeHost(uninstallCLI.InstallerPath);
  errexit(clinstaller::Uninstall(cmd.Args[0], std::cin, std::cout, uninstallCLI.JSON, uninstallCLI.DryRun, host));
  return 0;
}

constexpr const char* kSkipAdminCheckHelp =
    "Will skip the admin/root check and continue running as if it had such privileges.";
constexpr const char* kJSONHelp = "Output progress details as JSON objects rather than plain text.";

}  // namespace

void RegisterInstallCommands(const Groups& g) {
  g.root->AddSubcommand("install", &installCLI);
  installCLI.QuickHelp = "Install the spedra using built-in routines.";
  // The lines indented by four spaces are example blocks, which the help output keeps as written
  // instead of wrapping.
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
  // Elevated re-runs put this option on the child's command line, so it must stay registered under
  // this name, or the child would refuse its arguments. The final true keeps it out of the normal
  // help.
  installCLI.AddString({"--installer-path"}, "The original executable of an elevated re-run.", "",
                       &installCLI.InstallerPath, true);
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
  // Needed here as well, since an elevated uninstall receives the same option.
  uninstallCLI.AddString({"--installer-path"}, "The original executable of an elevated re-run.", "",
                         &uninstallCLI.InstallerPath, true);
  uninstallCLI.Func = UninstallFunc;
}

}  // namespace spedra::orvane_spedra
