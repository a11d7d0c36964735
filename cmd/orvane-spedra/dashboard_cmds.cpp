// The dashboard account and address commands: `dashboard list`,
// `dashboard password`, `dashboard remove`, `dashboard url` and their hidden
// older forms `tool adminpw` and `tool dashboard`.
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "internal/config/config.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/client_transport.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/json_string.h"

namespace spedra::orvane_spedra {

namespace {

struct DashboardListCLI : mcli::Command {
  PersistOptions persist;
};

struct DashboardPasswordCLI : mcli::Command {
  PersistOptions persist;
  std::string Password;
};

struct DashboardRemoveCLI : mcli::Command {
  PersistOptions persist;
};

struct DashboardURLCLI : mcli::Command {
  PersistOptions persist;
  bool JSON = false;
};

struct DeprecatedAdminpwCLI : mcli::Command {
  PersistOptions persist;
  std::string Password;
};

struct DeprecatedDashboardCLI : mcli::Command {
  PersistOptions persist;
};

DashboardListCLI dashboardListCLI;
DashboardPasswordCLI dashboardPasswordCLI;
DashboardRemoveCLI dashboardRemoveCLI;
DashboardURLCLI dashboardURLCLI;
DeprecatedAdminpwCLI deprecatedAdminpwCLI;
DeprecatedDashboardCLI deprecatedDashboardCLI;

// A probe waits this long for a connection and for the answer's header:
// an address that swallows packets must not hang the command.
constexpr auto kProbeTimeout = std::chrono::seconds(30);

std::string AccountFile(const std::string& persist) {
  return mfilepath::Join({persist, config::DefaultDashboardAccountFileName()});
}

localaccounts::Accounts ReadDashboardAccounts(const std::string& persist) {
  auto accounts = localaccounts::ReadAccounts(AccountFile(persist));
  if (!accounts) errexit(accounts.error());
  return std::move(*accounts);
}

int DashboardListFunc(mcli::Command& cmd) {
  if (!cmd.Args.empty()) return 1;
  const localaccounts::Accounts accounts = ReadDashboardAccounts(dashboardListCLI.persist.Persist);
  std::vector<std::string> logins;
  for (const auto& [login, account] : accounts.map()) logins.push_back(login);
  std::sort(logins.begin(), logins.end());
  std::string out;
  for (size_t i = 0; i < logins.size(); ++i) out += (i > 0 ? "\n" : "") + logins[i];
  std::cout << out << "\n" << std::flush;
  return 0;
}

// Sets a dashboard login's password, creating the account when needed.
int SetDashboardPassword(mcli::Command& cmd, const std::string& persist, const std::string& option_password,
                         std::string_view empty_message) {
  if (cmd.Args.size() != 1) return 1;
  const std::string& login = cmd.Args[0];
  if (login.empty()) {
    std::cerr << empty_message << std::flush;
    return 2;
  }
  // The prompt reads a terminal; without one it could only fail with the
  // terminal call's own words.
  if (option_password.empty() && ::isatty(STDIN_FILENO) == 0) {
    errexit(merrors::Error(
        "the password is read from a terminal, and standard input is not one; give it with --password instead"));
  }
  const std::string password = option_password.empty() ? promptPassword(true) : option_password;
  // An account without a password would let anyone in.
  if (password.empty()) errexit(merrors::Error("password is empty; the account was not changed"));
  localaccounts::Accounts accounts = ReadDashboardAccounts(persist);
  errexit(accounts.GetOrAdd(login).SetPassword(password));
  errexit(accounts.Write(AccountFile(persist)));
  return 0;
}

int DashboardPasswordFunc(mcli::Command& cmd) {
  return SetDashboardPassword(cmd, dashboardPasswordCLI.persist.Persist, dashboardPasswordCLI.Password,
                              "Account value is empty. Please provide one\n");
}

int DeprecatedAdminpwFunc(mcli::Command& cmd) {
  return SetDashboardPassword(cmd, deprecatedAdminpwCLI.persist.Persist, deprecatedAdminpwCLI.Password,
                              "login is empty. Please provide one\n");
}

int DashboardRemoveFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  if (cmd.Args[0].empty()) {
    std::cerr << "Account value is empty. Please provide one\n" << std::flush;
    return 2;
  }
  const std::string& persist = dashboardRemoveCLI.persist.Persist;
  localaccounts::Accounts accounts = ReadDashboardAccounts(persist);
  accounts.Remove(cmd.Args[0]);
  errexit(accounts.Write(AccountFile(persist)));
  return 0;
}

// Whether something answers at the URL: any HTTP answer, or a TLS failure
// over the certificate (an untrusted certificate is still an answer).
bool Reachable(mhttp::Client& client, const std::string& url) {
  auto req = mhttp::NewRequest("GET", url, nullptr);
  if (!req) return false;
  auto resp = client.Do(std::move(*req));
  if (!resp) return merrors::Is(resp.error(), mhttp::ErrCertificate);
  if (resp->body) (void)resp->body->Close();  // read nothing: only the answer counts
  return true;
}

std::string URLsJSON(const std::optional<std::string>& message, const std::vector<std::string>& urls) {
  std::string out = "{";
  if (message) {
    out += "\"Message\":";
    mtext::AppendJSONString(out, *message);
    out += ",";
  }
  out += "\"URLs\":[";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ",";
    mtext::AppendJSONString(out, urls[i]);
  }
  out += "]}\n";
  return out;
}

int DashboardURLFunc(mcli::Command& cmd) {
  if (!cmd.Args.empty()) return 1;
  auto cfg = config::GetConfigAs(dashboardURLCLI.persist.Persist, config::DefaultFileName(), true);
  if (!cfg) errexit(cfg.error());
  const std::vector<std::string> candidates = (*cfg)->DashboardURLs(0);
  mhttp::ClientConfig client_config;
  client_config.Timeout = kProbeTimeout;
  const mhttp::ClientPtr client = mhttp::NewClient(mhttp::Context(), client_config);
  std::optional<size_t> reachable;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (Reachable(*client, candidates[i])) {
      reachable = i;
      break;
    }
  }
  std::string text;
  std::string json;
  if (reachable && *reachable == 0) {
    text = candidates[0] + "\n";
    json = URLsJSON(std::nullopt, {candidates[0]});
  } else if (reachable) {
    const std::string& url = candidates[*reachable];
    const std::string message = fmt::format(
        "The URL would normally be {} but that doesn't seem to be resolving right now; usually this is just a DNS "
        "propagation delay and should resolve itself after a few minutes.\nThe following URL may be used{} {}",
        candidates[0],
        url.rfind("https", 0) == 0 ? ", but you may have to temporarily grant a certificate exception:" : ":", url);
    text = message + "\n";
    json = URLsJSON(message, {url});
  } else {
    text = "Could not connect, but the possible dashboard URLs were calculated as:\n";
    for (const auto& c : candidates) text += c + "\n";
    json = URLsJSON("Could not connect, but here are the calculated possible dashboard URLs.", candidates);
  }
  std::cout << (dashboardURLCLI.JSON ? json : text) << std::flush;
  return 0;
}

int DeprecatedDashboardFunc(mcli::Command& cmd) {
  if (!cmd.Args.empty()) return 1;
  auto cfg = config::GetConfig(deprecatedDashboardCLI.persist.Persist);
  if (!cfg) errexit(cfg.error());
  std::cout << (*cfg)->DashboardURLs(0).front() << "\n" << std::flush;
  return 0;
}

constexpr const char* kPasswordOptionHelp = "Uses the string as the password rather than prompting for it.";

}  // namespace

void RegisterDashboardCommands(const Groups& g) {
  g.dashboard->AddSubcommand("list", &dashboardListCLI);
  dashboardListCLI.QuickHelp = "List dashboard accounts.";
  dashboardListCLI.Help = "\n{{.Command}}\n\nLists stored dashboard accounts.\n";
  dashboardListCLI.persist.Register(dashboardListCLI);
  dashboardListCLI.Func = DashboardListFunc;

  g.dashboard->AddSubcommand("password", &dashboardPasswordCLI);
  dashboardPasswordCLI.QuickHelp = "Set the password for a dashboard account.";
  dashboardPasswordCLI.Help =
      "\n{{.Command}} <account>\n\n"
      "Sets the password for a dashboard account, creating the account if it does not\n"
      "already exist.\n\n"
      "This will prompt for the password, hiding the input.  \n"
      "You may also use the --password option to include the password on the command\n"
      "line, though this is less secure (shows in process list, command line history,\n"
      "etc.)\n";
  dashboardPasswordCLI.persist.Register(dashboardPasswordCLI);
  dashboardPasswordCLI.AddString({"--password"}, kPasswordOptionHelp, "", &dashboardPasswordCLI.Password);
  dashboardPasswordCLI.Func = DashboardPasswordFunc;

  g.dashboard->AddSubcommand("remove", &dashboardRemoveCLI);
  dashboardRemoveCLI.QuickHelp = "Remove a dashboard account.";
  dashboardRemoveCLI.Help = "\n{{.Command}} <account>\n\nRemoves the dashboard account, if it exists.\n";
  dashboardRemoveCLI.persist.Register(dashboardRemoveCLI);
  dashboardRemoveCLI.Func = DashboardRemoveFunc;

  g.dashboard->AddSubcommand("url", &dashboardURLCLI);
  dashboardURLCLI.QuickHelp = "Get the url for the built-in dashboard.";
  dashboardURLCLI.Help = "\n{{.Command}}\n\nReturns the URL for the built-in dashboard.\n";
  dashboardURLCLI.persist.Register(dashboardURLCLI);
  dashboardURLCLI.AddBool({"--json"}, "Output details as JSON objects rather than plain text.", "",
                          &dashboardURLCLI.JSON);
  dashboardURLCLI.Func = DashboardURLFunc;

  g.tool->AddHiddenSubcommand("adminpw", &deprecatedAdminpwCLI);
  deprecatedAdminpwCLI.QuickHelp = "Set webui admin password.";
  deprecatedAdminpwCLI.Help = "\n{{.Command}} <username>\n\nPrompt for the Web UI admin password given the username.\n";
  deprecatedAdminpwCLI.persist.Register(deprecatedAdminpwCLI);
  deprecatedAdminpwCLI.AddString({"--password"}, kPasswordOptionHelp, "", &deprecatedAdminpwCLI.Password);
  deprecatedAdminpwCLI.Func = DeprecatedAdminpwFunc;

  g.tool->AddHiddenSubcommand("dashboard", &deprecatedDashboardCLI);
  deprecatedDashboardCLI.QuickHelp = "Get the url for the built-in dashboard.";
  deprecatedDashboardCLI.Help = "\n{{.Command}}\n\nReturns the URL for the built-in dashboard.\n";
  deprecatedDashboardCLI.persist.Register(deprecatedDashboardCLI);
  deprecatedDashboardCLI.Func = DeprecatedDashboardFunc;
}

}  // namespace spedra::orvane_spedra
