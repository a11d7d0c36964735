// Local login accounts: the dashboard logins ("orvane-spedra-dashboard.json")
// and the local agent accounts of test builds ("accounts.cfg"), each a JSON
// file mapping logins to accounts with bcrypt password hashes, and the
// tokens signed for them.
//
// New hashes use bcrypt cost 10; stored hashes keep whatever cost they were
// made with and still verify. Passwords longer than 72 bytes (bcrypt's
// limit) or holding a NUL byte are refused rather than silently cut.
// Files are replaced atomically and are readable by their owner only.
//
// Thread safety: Accounts is a plain map without a lock, meant to be read,
// changed and written back on one thread. Account values likewise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/auth/keys.h"
#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace spedra::localaccounts {

struct Account {
  std::string Login;
  std::string PasswordBcrypt;  // the 60-character hash text; empty: none
  bool Admin = false;
  uint8_t Rank = 0;

  // Stores the bcrypt hash of `password`; on failure the old hash stays.
  merrors::Status SetPassword(std::string_view password);
  // Success only when `password` matches the stored hash.
  merrors::Status CheckPassword(std::string_view password) const;
  // A token signed with `key` (RS256 for RSA, ES256 for P-256) carrying
  // "exp" (left out for a zero time), "login", "admin" (always false) and
  // "rank".
  merrors::Result<std::string> NewJWT(const auth::PrivateKey& key, const mtime::Time& expires) const;
};

// Bcrypt cost of new hashes.
inline constexpr int kBcryptCost = 10;
// The longest password bcrypt can take whole.
inline constexpr size_t kMaxPasswordBytes = 72;

class Accounts {
 public:
  using Map = std::unordered_map<std::string, Account>;

  // The stored account, or a new one holding only the login.
  Account& GetOrAdd(std::string_view login);
  // GetOrAdd, then the hash replaced.
  Account& Set(std::string_view login, std::string_view password_bcrypt);
  // A missing login is no error.
  void Remove(std::string_view login);

  // Replaces the file atomically (mode 0600).
  merrors::Status Write(const std::string& pth) const;
  // The file's bytes: one JSON object, logins ascending, then a newline.
  std::string Encode() const;

  const Map& map() const { return map_; }
  Map& map() { return map_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const Account* Find(std::string_view login) const;

 private:
  Map map_;
};

// Reads an account file; a missing file gives no accounts and no error.
merrors::Result<Accounts> ReadAccounts(const std::string& pth);
// Decodes the text of an account file (the first JSON value only).
merrors::Result<Accounts> DecodeAccounts(std::string_view text);

}  // namespace spedra::localaccounts
