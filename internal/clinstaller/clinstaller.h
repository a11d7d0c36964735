// The installer and uninstaller: they set the agent up as a system service
// from one parameter record (`Data`, the file install.json) and take it away
// again (uninstall.json), and the protocol switches that `register` shares.
//
//   clinstaller::Host host = clinstaller::Host::System(argv[0]);
//   auto st = clinstaller::Install("install.json", std::cin, out, json, dry_run, host);
//
// Both commands run as root, so everything that touches the machine goes
// through `Host`: the prefix of the service manager's directories, the
// executable search and the runner of the system tools. Tests give a
// temporary tree and a recording runner.
//
// Thread safety: none needed; one installation runs on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zdxcli/events.h"
#include "pkg/merrors/error.h"

namespace spedra::clinstaller {

// What a system tool printed (stdout and stderr together) and how it ended.
struct ExecResult {
  std::string output;
  merrors::Status status;
};

struct Host {
  // Put in front of the service manager's absolute paths (/etc/...).
  std::string root;
  // The path of an executable found on the search path, or "".
  std::function<std::string(std::string_view name)> look_path;
  // Runs argv (the tool's path first) to its end, stdin not connected.
  std::function<ExecResult(const std::vector<std::string>& argv)> run;
  // The path by which the running executable was started.
  std::string argv0;
  // Sleeps between readiness probes (tests make it instant).
  std::function<void(int seconds)> sleep;
  // Registers with the Versa service (persist directory, token); unset
  // fails the Versa step.
  std::function<merrors::Status(const std::string& persist_dir, const std::string& token)> register_versa;
  // Sends one installer event; errors are dropped. Unset sends nothing.
  std::function<void(const zdxcli::Payload& payload, std::string_view environment, std::string_view version)>
      send_event;

  // The real machine: no prefix, $PATH, posix_spawn.
  static Host System(std::string argv0);
};

// Searches $PATH for an executable regular file; "" when none.
std::string LookPath(std::string_view name);
// Runs argv with stdin on /dev/null, capturing stdout and stderr together.
ExecResult RunTool(const std::vector<std::string>& argv);

// The parameter record. Field order is the JSON order.
struct Data {
  std::string Doc;
  bool UsageStatistics = false;
  std::string UsageStatisticsDoc;
  bool OverwriteExistingConfiguration = false;
  std::string OverwriteExistingConfigurationDoc;
  std::string AsUser;
  std::string AsUserDoc;
  bool Debug = false;
  std::string DebugDoc;
  bool AutomaticUpdates = false;
  std::string AutomaticUpdatesDoc;
  bool PXMV2Enabled = false;
  std::string PXMV2EnabledDoc;
  std::string VersaRegistrationToken;
  std::string VersaRegistrationTokenDoc;
  std::string ExecutableDirectory;
  std::string ExecutableDirectoryDoc;
  std::string StorageDirectory;
  std::string StorageDirectoryDoc;
  std::string CacheDirectory;
  std::string CacheDirectoryDoc;
  std::string DashboardLogin;
  std::string DashboardLoginDoc;
  std::string DashboardPassword;
  std::string DashboardPasswordDoc;
  std::string TLSCertPEM;
  std::string TLSCertPEMDoc;
  std::string TLSKeyPEM;
  std::string TLSKeyPEMDoc;
  std::string TLSHost;
  std::string TLSHostDoc;
  bool RemoveStorageDirectoryOnUninstall = false;
  std::string RemoveStorageDirectoryOnUninstallDoc;

  // --- Progress state, never written. ---
  int step = 0;
  int steps = 0;  // 0: counting pass (silent); -1: counting failed
  std::ostream* out = nullptr;
  int outputStep = 0;
  bool jsonOutput = false;
  bool serviceStarted = false;
  Host* host = nullptr;

  // Indented JSON (four blanks), HTML-safe strings, final newline.
  std::string ToJSON() const;
  // The sample file; "already exists: <name>" when the file is there.
  merrors::Status WriteTo(const std::string& filename) const;
  Data Clone() const { return *this; }

  void sendUpdate(const std::string& msg) { sendUpdateJSONOverlaid({}, msg); }
  // `overlay` holds extra keys with their JSON-encoded values.
  void sendUpdateJSONOverlaid(const std::map<std::string, std::string>& overlay, const std::string& msg);
  void sendWarning(const std::string& msg);
  void sendError(const std::string& msg);

  // The copy stored as uninstall.json: no password, the token reduced to
  // its environment word.
  Data ForUninstall() const;

  // Ownership (AsUser) and modes of what the installer creates.
  merrors::Status permsOwner(const std::string& path) const;
  merrors::Status permsDir(const std::string& path) const;
  merrors::Status permsExecutable(const std::string& path) const { return permsDir(path); }
  merrors::Status permsNormal(const std::string& path) const;
  merrors::Status permsConfig(const std::string& path) const;
};

// The record with the sample values (`install --sample`).
Data DefaultData();
// Decodes one JSON object; keys match field names in any case, unknown keys
// are ignored, missing ones stay false or empty.
merrors::Result<Data> DecodeData(std::string_view text);

merrors::Status Install(const std::string& filename, std::istream& in, std::ostream& out, bool json_output,
                        bool dry_run, Host& host);
merrors::Status Uninstall(const std::string& filename, std::istream& in, std::ostream& out, bool json_output,
                          bool dry_run, Host& host);

bool AmAdmin();
// Runs a temporary copy of args[0] through pkexec (DISPLAY set) or sudo,
// with args[1] (the verb), "--installer-path", args[0] and the rest, so the
// service names the original executable rather than the user-owned copy,
// which is removed afterwards. A child that failed sets `child_status` to
// its exit status (-1 when a signal ended it) and returns its exit error.
merrors::Status RerunAsAdmin(const std::vector<std::string>& args, Host& host, int* child_status);

// Switches pxmv2 on; gives an agent without identity a local one.
merrors::Status EnablePXMV2(const std::string& persist_dir);

// Registers through the agent's construction with the token "versa:" +
// token; the result stays in the saved configuration. With `feedback` one
// JSON line "registered versa" goes to `out`.
merrors::Status RegisterVersa(const std::string& persist_dir, const std::string& token, int attempts,
                              int seconds_between_attempts, bool log_stdout, bool log_stdout_also, bool feedback,
                              bool debug, std::ostream& out);

// --- Service definitions (exposed for tests). ---
// The unit's text; refuses control characters in the paths or the user.
merrors::Result<std::string> SystemdUnit(std::string_view exe, std::string_view storage_dir, std::string_view user);
struct InitScriptValues {
  std::string agent, storage_dir, runtime_dir, log_dir, user;
};
merrors::Result<std::string> InitScript(const InitScriptValues& v);
// 'text' with inner single quotes as '\''.
std::string ShellQuote(std::string_view s);

merrors::Status createService(Data& data, bool dry_run);
merrors::Status createServiceUninstallHelper(Data& data, bool dry_run, bool for_reinstall);
merrors::Result<std::string> resolveExePath(const Data& data);

// The path made absolute against the working directory, cleaned; "" is the
// working directory.
merrors::Result<std::string> AbsPath(std::string_view p);

// Go's humanize-style base-1024 size ("9.5G").
std::string HumanSize(uint64_t bytes);
// Refuses removal of "/", the home directory, or an ancestor of any path in
// `keep` (or one of them, unless `keep_may_equal`); paths are compared
// cleaned, absolute and with links resolved.
merrors::Status CheckRemovable(const std::string& dir, const std::vector<std::string>& keep, bool keep_may_equal);

}  // namespace spedra::clinstaller
