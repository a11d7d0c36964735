// `tool local-account add/list/password/remove` (test builds): the local
// agent accounts in accounts.cfg of the working directory.
#include <algorithm>
#include <iostream>

#include "cmd/orvane-spedra/common.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mtext/quote.h"

namespace spedra::orvane_spedra {

namespace {

// Keeps the local accounts file by reading it whole, changing the accounts in memory and writing
// the whole set back. Each command first checks its argument count and then loads the file; list
// only prints, while the other three end with a write. Any failure before that write exits the
// process, so the file stays as it was.
constexpr const char* kAccountsFile = "accounts.cfg";

struct LocalAccountAddCLI : mcli::Command {
  bool Admin = false;
  int64_t Rank = 0;
};

LocalAccountAddCLI localAccountAddCLI;
mcli::Command localAccountListCLI;
mcli::Command localAccountPasswordCLI;
mcli::Command localAccountRemoveCLI;

// Callers get a loaded set or do not return at all. The move avoids copying every account out of
// the result object.
localaccounts::Accounts ReadLocalAccounts() {
  auto accounts = localaccounts::ReadAccounts(kAccountsFile);
  if (!accounts) errexit(accounts.error());
  return std::move(*accounts);
}

// Changes the account in memory only; the caller must still write the file. Both failures exit
// first, so that write is never reached with an empty or refused password.
void SetPromptedPassword(localaccounts::Account& account) {
  const std::string password = promptPassword(true);
  if (password.empty()) errexit(merrors::Error("password is empty; the account was not changed"));
  errexit(account.SetPassword(password));
}

int LocalAccountAddFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  // The rank is one byte in the file; a larger number must not wrap into a
  // rank nobody asked for.
  if (localAccountAddCLI.Rank < 0 || localAccountAddCLI.Rank > 255) {
    errexit(merrors::Errorf("rank {} is out of range; a rank is from 0 to 255", localAccountAddCLI.Rank));
  }
  // Comes after the range check, so a bad rank is refused before a password is asked for.
  localaccounts::Accounts accounts = ReadLocalAccounts();
  // The reference points into accounts, so what is set through it is what Write stores.
  localaccounts::Account& account = accounts.GetOrAdd(cmd.Args[0]);
  SetPromptedPassword(account);
  account.Admin = localAccountAddCLI.Admin;
  // Lossless after the check above; an unchecked 256 would have become 0.
  account.Rank = static_cast<uint8_t>(localAccountAddCLI.Rank);
  errexit(accounts.Write(kAccountsFile));
  return 0;
}

// Text longer than the width is returned whole, never cut. When centring, an odd gap puts the
// extra space on the right: "true" in width 5 gives "true ".
std::string Pad(const std::string& s, size_t width, int align) {  // -1 left, 0 centre, 1 right
  const size_t gap = width > s.size() ? width - s.size() : 0;
  if (align < 0) return s + std::string(gap, ' ');
  if (align > 0) return std::string(gap, ' ') + s;
  return std::string(gap / 2, ' ') + s + std::string(gap - gap / 2, ' ');
}

int LocalAccountListFunc(mcli::Command& cmd) {
  if (!cmd.Args.empty()) return 1;
  // Must outlive sorted, which holds pointers into its map.
  const localaccounts::Accounts accounts = ReadLocalAccounts();
  std::vector<const localaccounts::Account*> sorted;
  for (const auto& [login, account] : accounts.map()) sorted.push_back(&account);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->Login < b->Login; });
  // The titles take part in the width calculation, so the columns are at least 5, 5 and 4 wide
  // even with no accounts.
  std::vector<std::vector<std::string>> rows = {{"Login", "Admin", "Rank"}, {"-----", "-----", "----"}};
  for (const auto* a : sorted) rows.push_back({a->Login, a->Admin ? "true" : "false", std::to_string(a->Rank)});
  size_t widths[3] = {0, 0, 0};
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    out += Pad(row[0], widths[0], -1) + " " + Pad(row[1], widths[1], 0) + " " + Pad(row[2], widths[2], 1) + "\n";
  }
  std::cout << out << std::flush;
  return 0;
}

int LocalAccountPasswordFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  localaccounts::Accounts accounts = ReadLocalAccounts();
  auto it = accounts.map().find(cmd.Args[0]);
  // A lookup that cannot create an entry: a mistyped login ends here, and it is valid below.
  if (it == accounts.map().end()) errexit(merrors::Errorf("no such account {}", mtext::Quote(cmd.Args[0])));
  SetPromptedPassword(it->second);
  errexit(accounts.Write(kAccountsFile));
  return 0;
}

int LocalAccountRemoveFunc(mcli::Command& cmd) {
  if (cmd.Args.size() != 1) return 1;
  localaccounts::Accounts accounts = ReadLocalAccounts();
  // Checked first so that an unknown login is reported and the file is not rewritten.
  if (accounts.Find(cmd.Args[0]) == nullptr) errexit(merrors::Errorf("no such account {}", mtext::Quote(cmd.Args[0])));
  accounts.Remove(cmd.Args[0]);
  errexit(accounts.Write(kAccountsFile));
  return 0;
}

}  // namespace

void RegisterLocalAccountCommands(const Groups& g) {
  g.local_account->AddSubcommand("add", &localAccountAddCLI);
  localAccountAddCLI.QuickHelp = "Add an account.";
  localAccountAddCLI.Help = "\n{{.Command}} <login>\n\nAdd an account to the local accounts list.\n";
  localAccountAddCLI.AddBool({"--admin"}, "Grant account admin privileges.", "", &localAccountAddCLI.Admin);
  localAccountAddCLI.AddInt({"--rank"}, "Rank of account; determines who's values can overwrite other's values, etc.",
                            "", &localAccountAddCLI.Rank);
  localAccountAddCLI.Func = LocalAccountAddFunc;

  g.local_account->AddSubcommand("list", &localAccountListCLI);
  localAccountListCLI.QuickHelp = "List configured accounts.";
  localAccountListCLI.Help = "\n{{.Command}}\n\nList configured accounts.\n";
  localAccountListCLI.Func = LocalAccountListFunc;

  g.local_account->AddSubcommand("password", &localAccountPasswordCLI);
  localAccountPasswordCLI.QuickHelp = "Update an account password.";
  localAccountPasswordCLI.Help = "\n{{.Command}} <login>\n\nUpdate the password for a local account.\n";
  localAccountPasswordCLI.Func = LocalAccountPasswordFunc;

  g.local_account->AddSubcommand("remove", &localAccountRemoveCLI);
  localAccountRemoveCLI.QuickHelp = "Remove an account.";
  localAccountRemoveCLI.Help = "\n{{.Command}} <login>\n\nRemove an account from the local accounts list.\n";
  localAccountRemoveCLI.Func = LocalAccountRemoveFunc;
}

}  // namespace spedra::orvane_spedra
