// Identities from credentials: ParseAuthInfo turns an Authorization value
// of one of the agent's schemes into an Info (agent, organisation,
// project, user, rank, expiry).
//
//   "Token <jwt>", "OrvaneProtectedBearer <jwt>"  signed token, verified
//                                                  with the configured key
//   "Bearer <token>"                               validated by the core
//                                                  authentication service
//
// ParseAuthInfo does not judge the expiry; callers pass the Info through
// CheckInfo, which refuses an expired (or expiry-less) identity and, when
// asked, one of another organisation.
//
// ParseReqAuthInfo parses once per request and keeps the outcome (error
// included) in the request's context, so later handlers of the same
// request get the same answer without another exchange.
//
// Thread safety: all functions may be called from many threads at once;
// they share only the key and the client, which they do not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/keys.h"
#include "internal/config/config.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/client.h"
#include "pkg/mtime/time.h"

namespace spedra::auth {

struct Info {
  std::string AgentID;  // a signed token's "name"
  std::string OrgID;
  std::string ProjectID;
  std::string UserID;
  uint8_t Rank = 0;
  mtime::Time Expires;  // zero when no expiry was found
};

// The outcome of a parse, as kept in a request's context.
struct CachedAuthResult {
  Info authInfo;
  std::optional<merrors::Error> err;
};

// Always gives an Info; after an error it holds what was filled before.
struct AuthResult {
  Info info;
  std::optional<merrors::Error> err;
};

AuthResult ParseAuthInfo(std::string_view auth, const PublicKey& jwt_public_key, const config::Config& cfg,
                         mhttp::Client* client);

struct ReqAuthResult {
  mhttp::Context context;  // the request's context from now on
  Info info;
  std::optional<merrors::Error> err;
};

// Parses the request's first Authorization value ("" when none), or
// returns what an earlier call stored in `request_context`.
ReqAuthResult ParseReqAuthInfo(const mhttp::Request& request, const mhttp::Context& request_context,
                               const PublicKey& jwt_public_key, const config::Config& cfg, mhttp::Client* client);

// The one check every caller applies to a parsed identity: it must carry
// an expiry that lies after `now`, and, when `required_org` is not empty,
// belong to that organisation.
merrors::Status CheckInfo(const Info& info, const mtime::Time& now, std::string_view required_org = {});

// The four layouts tried for a textual "exp" claim.
extern const char* const kExpLayouts[4];

}  // namespace spedra::auth
