/*
 * Turns the token of an authentication request into an AuthOutcome: a grant with an expiry, or a
 * refusal with a text. The token is split into scheme and credentials, and the scheme picks one of
 * four checks. Each check returns a refusal at its first failure and fills in a grant only after
 * its last test. The configuration object is fixed at construction, but the agent's key and the
 * running configuration are fetched per attempt where a check needs them, so a change counts from
 * the next token.
 */
#include "internal/pbservice/auth.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include "internal/auth/auth.h"
#include "internal/auth/jwt.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/quote.h"

namespace spedra::pbservice {
namespace {

using Clock = std::chrono::system_clock;

// Sets the text only and relies on a default AuthOutcome not being ok; the scheme methods set ok
// themselves.
AuthOutcome Refused(std::string details) {
  AuthOutcome out;
  out.details = std::move(details);
  return out;
}

// False when a standard time claim that is present says the token is not
// valid at `now` (Unix seconds). A time claim that is not a number makes
// the token invalid too.
bool TimeClaimsValid(const nlohmann::json& claims, double now) {
  // An absent or null claim passes, so a token without "exp" is not refused here; text such as
  // "2999-01-01" fails.
  auto check = [&](const char* name, auto valid) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    const double t = it->get<double>();
    return std::isfinite(t) && valid(t);
  };
  // The bounds are inclusive and without leeway: with "exp" 100 a token passes at 100.0 and fails
  // at 100.5.
  return check("exp", [&](double t) { return now <= t; }) && check("nbf", [&](double t) { return now >= t; }) &&
         check("iat", [&](double t) { return now >= t; });
}

// Keeps the fraction of a second, so that claims with a fraction compare exactly.
double UnixNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Holds one configuration and changes nothing in it: the methods are const, which is what lets
// several threads call one object.
class StandardAuthenticator {
 public:
  explicit StandardAuthenticator(AuthenticatorConfig cfg) : cfg_(std::move(cfg)) {}

  // SplitAuthToken has lowered the scheme, so plain comparisons with lower-case words are enough;
  // a new scheme must be spelled in lower case here.
  AuthOutcome operator()(const std::string& token, const mlog::Logger& logger) const {
    AuthToken t = SplitAuthToken(token);
    if (t.scheme == "basic") return Basic(t.credentials, logger);
    if (t.scheme == "jwt") return JWT(t.credentials, logger);
    if (t.scheme == "bearer") return Bearer(t.credentials, logger);
    if (t.scheme == "orvaneprotectedbearer") return ProtectedBearer(t.credentials, logger);
    return Refused(fmt::format("Invalid auth; unsure how to handle auth type {}.", mtext::Quote(t.scheme)));
  }

 private:
  // Null when no key function is set. JWT and ProtectedBearer call this for each token, so they
  // follow a key that changes while the agent runs.
  auth::PublicKey CurrentKey() const { return cfg_.JWTPublicKey ? cfg_.JWTPublicKey() : nullptr; }
  // The caller keeps the returned pointer for the whole check, so one attempt sees one
  // configuration. A default one stands in when AgentCfg is not set, which lets callers
  // dereference the result.
  std::shared_ptr<const config::Config> Running() const {
    return cfg_.AgentCfg ? cfg_.AgentCfg->Load() : std::shared_ptr<const config::Config>(config::NewConfig());
  }

  AuthOutcome Basic(const std::string& credentials, const mlog::Logger&) const {
    if (!cfg_.TestBuild) return Refused("Invalid basic auth; not a test build.");
    // Only the first colon divides, so a password may hold colons: "alice:a:b" gives login "alice"
    // and password "a:b". An empty login or password is refused.
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) {
      return Refused("Invalid basic auth; not user:password format.");
    }
    const std::string login = credentials.substr(0, colon);
    const localaccounts::Account* account = cfg_.LocalAccounts.Find(login);
    // An unknown login and a wrong password get the same text, so the reply does not tell which
    // logins exist.
    if (account == nullptr || !account->CheckPassword(std::string_view(credentials).substr(colon + 1))) {
      return Refused("Invalid basic auth.");
    }
    AuthOutcome out;
    out.ok = true;
    out.expires = Clock::now() + kLocalGrantLifetime;
    out.rank = account->Rank;
    out.loggerFields = {mlog::String("auth", login)};
    out.debugLine = "basic authed";
    return out;
  }

  AuthOutcome JWT(const std::string& credentials, const mlog::Logger& logger) const {
    // The local copy keeps the key alive while VerifyJWT works with the raw pointer.
    const auth::PublicKey key = CurrentKey();
    auto claims = auth::VerifyJWT(credentials, key.get());
    if (!claims) {
      logger.Debug("jwt parse error", {mlog::Err(claims.error())});
      return Refused("Invalid JWT auth.");
    }
    // The object test comes first because find gives end() on any other JSON value, so a payload
    // of [] would pass the time checks as if it had no time claims.
    if (!claims->is_object() || !TimeClaimsValid(*claims, UnixNow())) return Refused("Invalid JWT auth.");
    AuthOutcome out;
    out.ok = true;
    out.expires = Clock::now() + kLocalGrantLifetime;
    out.rank = RankFromClaim(*claims);
    auto login = claims->find("login");
    // The login serves the log field only; one that is missing or not text does not refuse the
    // token.
    const std::string who = login != claims->end() && login->is_string() ? login->get<std::string>() : "unknown";
    out.loggerFields = {mlog::String("auth", who)};
    out.debugLine = "jwt authed";
    return out;
  }

  AuthOutcome Bearer(const std::string& credentials, const mlog::Logger& logger) const {
    auto running = Running();
    // SplitAuthToken took the scheme word off, so it is put back in one fixed spelling;
    // "bearer:good" and "Bearer good" are thus validated alike.
    auth::AuthResult r = auth::ParseAuthInfo("Bearer " + credentials, nullptr, *running, cfg_.DefaultClient.get());
    if (r.err) {
      logger.Debug("bearer auth validation error", {mlog::Err(*r.err)});
      return Refused("Invalid Bearer auth.");
    }
    // Read once, so the time that is tested is also the time the grant carries.
    const Clock::time_point expires = r.info.Expires.ToSystemClock();
    if (Clock::now() > expires) return Refused("Invalid Bearer auth.");
    const std::string org = r.info.OrgID.empty() ? "unknown_org_id" : r.info.OrgID;
    const std::string user = r.info.UserID.empty() ? "unknown" : r.info.UserID;
    AuthOutcome out;
    out.ok = true;
    out.expires = expires;
    out.rank = r.info.Rank;
    // Doubled braces are fmt's escape for single ones and Quote adds the quotation marks, giving
    // for example {"org_id":"org-7","user_id":"unknown","rank":0}.
    out.details =
        fmt::format("{{\"org_id\":{},\"user_id\":{},\"rank\":{}}}", mtext::Quote(org), mtext::Quote(user), r.info.Rank);
    out.loggerFields = {mlog::String("auth", "org_id " + org + ", user_id " + user)};
    out.debugLine = "bearer authed";
    return out;
  }

  AuthOutcome ProtectedBearer(const std::string& credentials, const mlog::Logger& logger) const {
    auto running = Running();
    const std::string value = "OrvaneProtectedBearer " + credentials;
    auth::AuthResult r = auth::ParseAuthInfo(value, CurrentKey(), *running, cfg_.DefaultClient.get());
    // Any error with the agent's key leads to a second try with the local one, whose result
    // replaces the first; the error logged below is then that of the local key.
    if (r.err && cfg_.LocalJWTPublicKey) {
      r = auth::ParseAuthInfo(value, cfg_.LocalJWTPublicKey, *running, cfg_.DefaultClient.get());
    }
    if (r.err) {
      logger.Debug("jwt parse error", {mlog::Err(*r.err)});
      return Refused("Invalid OrvaneProtectedBearer auth.");
    }
    const Clock::time_point expires = r.info.Expires.ToSystemClock();
    if (Clock::now() > expires) return Refused("Invalid OrvaneProtectedBearer auth.");
    const std::string user = r.info.UserID.empty() ? "unknown" : r.info.UserID;
    AuthOutcome out;
    out.ok = true;
    out.expires = expires;
    out.rank = r.info.Rank;
    out.details = fmt::format("{{\"user_id\":{},\"rank\":{}}}", mtext::Quote(user), r.info.Rank);
    out.loggerFields = {mlog::String("auth", "user_id " + user)};
    out.debugLine = "jwt authed";
    return out;
  }

  AuthenticatorConfig cfg_;
};

}  // namespace

AuthToken SplitAuthToken(std::string_view token) {
  size_t cut = token.find(':');
  if (cut == std::string_view::npos) cut = token.find(' ');
  AuthToken out;
  out.scheme = std::string(token.substr(0, cut));
  // Without the guard, npos + 1 would wrap to 0 and a token with no separator would be copied
  // whole into the credentials.
  if (cut != std::string_view::npos) out.credentials = std::string(token.substr(cut + 1));
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  // Credentials keep their case.
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<uint8_t> RankFromClaim(const nlohmann::json& claims) {
  auto it = claims.find("rank");
  if (it == claims.end()) return std::nullopt;
  // The low byte of the integer part, as a two's-complement 64-bit value
  // holds it (so -1 gives 255).
  if (it->is_number_unsigned()) return static_cast<uint8_t>(it->get<uint64_t>() & 0xff);
  // Unsigned values count as integers too and were taken by the test above, so 2^64 - 1 does not
  // pass through int64_t.
  if (it->is_number_integer()) return static_cast<uint8_t>(static_cast<uint64_t>(it->get<int64_t>()) & 0xff);
  if (!it->is_number_float()) return std::nullopt;
  // Rounds toward zero: 300.9 becomes 300 and gives 44, and -1.5 becomes -1 and gives 255, where
  // rounding down would give 254.
  const double t = std::trunc(it->get<double>());
  // Outside [-2^63, 2^63) the conversion would be undefined.
  if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(t)) & 0xff);
}

Authenticator NewStandardAuthenticator(AuthenticatorConfig cfg) {
  auto a = std::make_shared<const StandardAuthenticator>(std::move(cfg));
  // The lambda shares ownership of the object, so copies of it use one set of accounts and keys,
  // which lives as long as the last copy.
  return [a](const std::string& token, const mlog::Logger& logger) { return (*a)(token, logger); };
}

localaccounts::Accounts LoadLocalAccounts(const std::string& persistPath, const config::Config& cfg,
                                          const mlog::Logger& logger) {
  auto accounts = localaccounts::ReadAccounts(mfilepath::Join({persistPath, "accounts.cfg"}));
  if (accounts) return std::move(*accounts);
  if (cfg.ProtobufAuthRequired) logger.Error("could not load local accounts", {mlog::Err(accounts.error())});
  // A file that cannot be read is not fatal: without accounts, Basic finds no login and refuses.
  return {};
}

}  // namespace spedra::pbservice
