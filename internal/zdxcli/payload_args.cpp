/*
 * Turns the argument list of an installer event into a generic JSON payload, or into an error that
 * still names the event. BuildPayloadJSON picks a branch by the lower-cased command, checks the
 * count before it indexes any value, parses the flags and passes the constructed record to
 * Succeeded. Each exit goes through Failed or Succeeded, so a failure carries neither an
 * environment nor a payload.
 */
#include "internal/zdxcli/payload_args.h"

#include "pkg/mtext/ascii.h"

namespace spedra::zdxcli {
namespace {

BuiltPayload Failed(std::string event, std::string message) {
  return BuiltPayload{"", std::move(event), nullptr, merrors::Error(std::move(message))};
}

// The record may carry an error of its own, which has to be tested before its JSON is parsed. That
// path keeps the event name and drops the environment.
BuiltPayload Succeeded(std::string environment, const Payload& p) {
  if (p.Error) return Failed(p.EventName, p.Error->Message());
  return BuiltPayload{std::move(environment), p.EventName, nlohmann::json::parse(p.JSON), std::nullopt};
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

BuiltPayload BuildPayloadJSON(const std::vector<std::string>& args, std::string_view version, Milliseconds ts) {
  // A list without position 1 gives an empty command, which matches no branch and ends as "command
  // not available".
  const std::string command = args.size() > 1 ? mtext::ToLowerASCII(args[1]) : std::string();
  if (command == "installerstatus") {
    const std::string event = "installerStatus";
    if (args.size() != 6) return Failed(event, "Incorrect number of arguments for InstallerStatus");
    auto launched = ParseBool(args[3]);
    if (!launched) return Failed(event, "Failed to parse bool in InstallerStatus for Launched");
    auto uninstalled = ParseBool(args[4]);
    if (!uninstalled) return Failed(event, "Failed to parse bool in InstallerStatus for Uninstalled");
    return Succeeded(args[5], NewSpedraInstallerStatus(args[2], *launched, *uninstalled, args[5], version, ts));
  }
  if (command == "installerdownloaded") {
    const std::string event = "installerDownloaded";
    if (args.size() != 7) return Failed(event, "Incorrect number of arguments for InstallerDownloaded");
    return Succeeded(args[6], NewSpedraInstallerDownloaded(args[2], args[3], args[4], args[5], args[6], version, ts));
  }
  if (command == "installercompletion") {
    const std::string event = "installerCompletion";
    if (args.size() != 9) return Failed(event, "Incorrect number of arguments for InstallerCompletion");
    auto completed = ParseBool(args[3]);
    if (!completed) return Failed(event, "Failed to parse bool in InstallerCompletion for Completed");
    // text refers into args and is not copied; args outlives the table, so the references hold for
    // the whole loop.
    struct Flag {
      const std::string& text;
      const char* cache_type;
      const char* error;
    };
    const Flag flags[] = {
        {args[6], "versa", "Failed to parse bool in InstallerCompletion for Cache Versa"},
        {args[7], "pxmv2", "Failed to parse bool in InstallerCompletion for Cache PXMV2"},
        {args[8], "legacy", "Failed to parse bool in InstallerCompletion for Cache Legacy"},
    };
    std::vector<std::string> cache_types;  // [] when no flag is set
    // Table order decides both which bad flag is reported first and the order of the list: "1",
    // "0", "TRUE" gives versa, legacy. A bad flag drops the types gathered so far.
    for (const Flag& f : flags) {
      auto on = ParseBool(f.text);
      if (!on) return Failed(event, f.error);
      if (*on) cache_types.emplace_back(f.cache_type);
    }
    return Succeeded(args[5], NewSpedraInstallerCompletion(args[2], std::move(cache_types), *completed, args[4],
                                                           args[5], version, ts));
  }
  return Failed("", "command not available");
}

}  // namespace spedra::zdxcli
