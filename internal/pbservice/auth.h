// The authentication step of StandardPBService: what an AuthRequest's token
// is worth. The token is a scheme word and credentials, split at the first
// colon, or at the first blank when there is no colon ("jwt:<token>",
// "Bearer <token>", "basic:login:password"); the scheme word is compared in
// lower case.
//
//   basic                  test builds only: a login and password checked
//                          against the local accounts (accounts.cfg); the
//                          grant lasts 24 hours, the rank is the account's
//   jwt                    a token verified with the agent's current key
//                          (algorithms pinned by the key's type) and its
//                          time claims; 24 hours; the "rank" claim when it
//                          is a finite number, else the rank stays
//   bearer                 validated by the core authentication service;
//                          the grant lasts as long as the service says
//   orvaneprotectedbearer  a signed token verified with the agent's key,
//                          then with its local key; until the token's "exp"
//
// A refusal carries the scheme's failure text and changes nothing on the
// connection, so a failed attempt never takes an earlier grant away.
//
// Thread safety: the Authenticator that NewStandardAuthenticator gives may
// be called from any number of read loops at once; it only reads what it
// was given (the key functions must be safe to call from any thread).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/keys.h"
#include "internal/config/running.h"
#include "internal/localaccounts/accounts.h"
#include "internal/pbservice/service.h"
#include "pkg/mhttp/client.h"
#include "pkg/mlog/logger.h"

namespace spedra::pbservice {

// How long a Basic or JWT grant lasts.
inline constexpr std::chrono::hours kLocalGrantLifetime{24};

struct AuthToken {
  std::string scheme;  // lower case
  std::string credentials;
};
AuthToken SplitAuthToken(std::string_view token);

struct AuthenticatorConfig {
  bool TestBuild = false;
  // Consulted in test builds only.
  localaccounts::Accounts LocalAccounts;
  // The agent's current key for incoming tokens (none: no token passes).
  std::function<auth::PublicKey()> JWTPublicKey;
  // The public half of the agent's local signing key, or none.
  auth::PublicKey LocalJWTPublicKey;
  config::RunningConfigPtr AgentCfg;
  // Validates Bearer tokens; none: every Bearer token is refused.
  std::shared_ptr<mhttp::Client> DefaultClient;
};

Authenticator NewStandardAuthenticator(AuthenticatorConfig cfg);

// Reads "accounts.cfg" in `persistPath` (test builds). A failure gives no
// accounts; it is logged "could not load local accounts" only when
// authentication is required.
localaccounts::Accounts LoadLocalAccounts(const std::string& persistPath, const config::Config& cfg,
                                          const mlog::Logger& logger);

// The rank a JWT's "rank" claim gives: the integer part of the number
// modulo 256. None when the claim is absent, not a number, or a number
// whose integer part is not finite or does not fit 64 bits.
std::optional<uint8_t> RankFromClaim(const nlohmann::json& claims);

}  // namespace spedra::pbservice
