/*
 * Keeps login accounts in a map, converts them to and from JSON text, and hashes and checks their
 * passwords with bcrypt. Reading goes from file to text to a parsed document to one Account per
 * entry, and the first bad entry fails the whole read. Writing sorts the logins first, so equal
 * contents give equal bytes. Both password paths go through one crypt_r wrapper, which wipes its
 * working copies, and refuse passwords that bcrypt would cut short. Tokens are built from the
 * account's fields and signed with the caller's key.
 */
#include "internal/localaccounts/accounts.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/jwt.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mfs/atomic_file.h"
#include "pkg/mfs/read_file.h"
#include "pkg/mtext/go_value.h"
#include "pkg/mtext/json_string.h"

namespace spedra::localaccounts {
namespace {

// Run before a new hash is made. 72 bytes pass and 73 fail; a NUL is refused because crypt_r takes
// a C string and would stop there.
merrors::Status CheckPasswordInput(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return merrors::Failf("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return merrors::Failf("bcrypt: password contains a NUL byte");
  return {};
}

// crypt_r over a hash setting; "" when the library refused.
std::string Crypt(std::string_view password, const std::string& setting) {
  // crypt_data is too large to put on the stack lightly, and crypt_r expects it zeroed before
  // first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // A string_view need not end in a NUL, which crypt_r requires, and a copy of our own can be
  // wiped afterwards.
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // `out` points into `data`, so the text is copied before `data` is wiped. The library marks a
  // refusal by null or by a text starting with '*', which no real hash does.
  std::string result = out != nullptr && out[0] != '*' ? std::string(out) : std::string();
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

// Checks the frame of a hash such as "$2a$10$...": seven characters of version and cost, then 53
// of salt and digest, 60 in all. The length test comes first so that the indexing stays in range.
// The last 53 characters are not looked at.
bool WellFormedHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  return std::isdigit(static_cast<unsigned char>(h[4])) && std::isdigit(static_cast<unsigned char>(h[5]));
}

// Go-style decoding errors for account fields.
merrors::Error FieldTypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  // Numbers also show their value, so a Rank of 300 reads "number 300" in the message.
  std::string kind = v.is_number()    ? "number"
                     : v.is_string()  ? "string"
                     : v.is_boolean() ? "bool"
                     : v.is_array()   ? "array"
                     : v.is_object()  ? "object"
                                      : "null";
  if (v.is_number()) kind += " " + v.dump();
  return merrors::Errorf("json: cannot unmarshal {} into Go struct field Account.{} of type {}", kind, field, type);
}

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// Fills `a` from one entry. Keys match without regard to case and unknown ones are skipped. An
// error may leave `a` partly filled, so the caller must drop it.
merrors::Status DecodeAccount(const nlohmann::json& obj, Account& a) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& v = it.value();
    const std::string& key = it.key();
    if (KeyIs(key, "Login")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return merrors::Fail(FieldTypeError(v, "Login", "string"));
      a.Login = v.get<std::string>();
    } else if (KeyIs(key, "PasswordBcrypt")) {
      // Null means no password here, the form Encode writes for an empty hash. For the other
      // fields null changes nothing.
      if (v.is_null()) {
        a.PasswordBcrypt.clear();
        continue;
      }
      if (!v.is_string()) return merrors::Fail(FieldTypeError(v, "PasswordBcrypt", "[]uint8"));
      // The file holds the base64 of the hash text, not the text itself.
      auto bytes = mbase64::StdDecode(v.get<std::string>());
      if (!bytes) return merrors::Fail(bytes.error());
      a.PasswordBcrypt = *bytes;
    } else if (KeyIs(key, "Admin")) {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return merrors::Fail(FieldTypeError(v, "Admin", "bool"));
      a.Admin = v.get<bool>();
    } else if (KeyIs(key, "Rank")) {
      if (v.is_null()) continue;
      if (!v.is_number()) return merrors::Fail(FieldTypeError(v, "Rank", "uint8"));
      double d = v.get<double>();
      // The range is checked before the cast, since converting a double outside the target's range
      // is undefined. 9 and 9.0 pass; 300, -1 and 1.5 do not.
      if (d < 0 || d > 255 || std::floor(d) != d) return merrors::Fail(FieldTypeError(v, "Rank", "uint8"));
      a.Rank = static_cast<uint8_t>(d);
    }
  }
  return {};
}

}  // namespace

merrors::Status Account::SetPassword(std::string_view password) {
  if (auto st = CheckPasswordInput(password); !st) return st;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null pointer and zero length let the library draw the random salt itself. The result holds
  // version, cost and salt, and serves as the setting for Crypt.
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return merrors::Fail(merrors::Error::Os("crypt_gensalt", "", errno));
  }
  std::string hash = Crypt(password, setting);
  // Also catches the empty string that Crypt returns on refusal. Only after this test is the
  // member replaced.
  if (!WellFormedHash(hash)) return merrors::Failf("bcrypt: hashing failed");
  PasswordBcrypt = std::move(hash);
  return {};
}

merrors::Status Account::CheckPassword(std::string_view password) const {
  // An account without a hash ends here, so it matches no password, not even the empty one. A text
  // of 59 characters passes this test and is reported as malformed by the next.
  if (PasswordBcrypt.size() < 59) {
    return merrors::Failf("crypto/bcrypt: hashedSecret too short to be a bcrypted password");
  }
  if (!WellFormedHash(PasswordBcrypt)) return merrors::Failf("crypto/bcrypt: malformed bcrypt hash");
  // Without this a password could match by its first 72 bytes or by the part before a NUL. The
  // answer is the same as for a wrong password.
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) {
    return merrors::Failf("crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
  // The stored hash doubles as the setting: bcrypt takes version, cost and salt from its start, so
  // hashes of another cost still verify.
  std::string again = Crypt(password, PasswordBcrypt);
  // The sizes are compared first, so a refused hashing (empty) fails and the comparison never
  // reads past the end. CRYPTO_memcmp takes the same time wherever the texts differ.
  if (again.size() != PasswordBcrypt.size() || CRYPTO_memcmp(again.data(), PasswordBcrypt.data(), again.size()) != 0) {
    return merrors::Failf("crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
  return {};
}

merrors::Result<std::string> Account::NewJWT(const auth::PrivateKey& key, const mtime::Time& expires) const {
  const auth::KeyKind kind = auth::KindOf(key.get());
  if (kind != auth::KeyKind::kRSA && kind != auth::KeyKind::kEC) {
    return merrors::Failf("unable to generate NewJWT from {}", auth::KeyTypeName(key.get()));
  }
  std::string claims = "{";
  // The comma belongs to "exp", because "login" follows in any case; leaving the claim out thus
  // still gives valid JSON.
  if (!expires.IsZero()) claims += fmt::format("\"exp\":{},", expires.Unix());
  claims += "\"login\":";
  mtext::AppendJSONString(claims, Login);
  // The administrator flag is deliberately not carried into tokens.
  claims += fmt::format(",\"admin\":false,\"rank\":{}}}", static_cast<int>(Rank));
  return auth::SignJWT(claims, key.get());
}

// References to elements of an unordered_map survive rehashing, so the result stays valid while
// other logins are added, until this one is removed.
Account& Accounts::GetOrAdd(std::string_view login) {
  auto [it, inserted] = map_.try_emplace(std::string(login));
  if (inserted) it->second.Login = std::string(login);
  return it->second;
}

// Admin and Rank of an existing account stay as they were. The hash is stored unchecked; a
// malformed one shows up in CheckPassword.
Account& Accounts::Set(std::string_view login, std::string_view password_bcrypt) {
  Account& a = GetOrAdd(login);
  a.PasswordBcrypt = std::string(password_bcrypt);
  return a;
}

void Accounts::Remove(std::string_view login) { map_.erase(std::string(login)); }

const Account* Accounts::Find(std::string_view login) const {
  auto it = map_.find(std::string(login));
  return it == map_.end() ? nullptr : &it->second;
}

std::string Accounts::Encode() const {
  std::vector<const std::string*> logins;
  // Sorts pointers to the keys instead of copies; the map does not change during the call. The
  // order is by bytes, so "<admin>" comes before "alice".
  logins.reserve(map_.size());
  for (const auto& [login, _] : map_) logins.push_back(&login);
  std::sort(logins.begin(), logins.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string out = "{";
  bool first = true;
  for (const std::string* login : logins) {
    const Account& a = map_.at(*login);
    if (!first) out += ",";
    first = false;
    mtext::AppendJSONString(out, *login);
    out += ":{\"Login\":";
    mtext::AppendJSONString(out, a.Login);
    out += ",\"PasswordBcrypt\":";
    if (a.PasswordBcrypt.empty()) {
      out += "null";
    } else {
      mtext::AppendJSONString(out, mbase64::StdEncode(a.PasswordBcrypt));
    }
    out += fmt::format(",\"Admin\":{},\"Rank\":{}}}", a.Admin ? "true" : "false", static_cast<int>(a.Rank));
  }
  out += "}\n";
  return out;
}

merrors::Status Accounts::Write(const std::string& pth) const { return mfs::WriteFile(pth, Encode(), 0600); }

merrors::Result<Accounts> DecodeAccounts(std::string_view text) {
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(text)};
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return merrors::Failf("{}", e.what());
  }
  Accounts out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return merrors::Failf("json: cannot unmarshal {} into Go value of type localaccounts.Accounts",
                          doc.is_array()    ? "array"
                          : doc.is_string() ? "string"
                          : doc.is_number() ? "number"
                                            : "bool");
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null()) continue;  // an empty entry holds no account
    if (!v.is_object()) {
      return merrors::Failf("json: cannot unmarshal {} into Go value of type localaccounts.Account",
                            mtext::GoTypeName(v));
    }
    Account a;
    if (auto st = DecodeAccount(v, a); !st) return merrors::Fail(st.error());
    // The account is filed under the outer key. Its Login stays as decoded, and is empty if the
    // entry has none.
    out.map()[it.key()] = std::move(a);
  }
  return out;
}

merrors::Result<Accounts> ReadAccounts(const std::string& pth) {
  auto data = mfs::ReadFile(pth);
  if (!data) {
    // Only a missing file counts as empty. Other failures are passed on, so that a caller does not
    // take an unreadable file for one without accounts and write over it.
    if (merrors::Is(data.error(), merrors::ErrNotExist)) return Accounts();
    return merrors::Fail(data.error());
  }
  return DecodeAccounts(*data);
}

}  // namespace spedra::localaccounts
