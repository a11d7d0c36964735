/*
 * Hands out two kinds of signed token, both made with localJWTPrivateKey_. routeAgentJWT checks a
 * login and password against the local accounts read at construction; routeGetToken relies on the
 * identity that CallerIdentity resolves for the request. Each route turns a failure into an HTTP
 * answer itself and returns at once, so signing is reached only after the checks before it have
 * passed.
 */
#include "internal/httpservice/token_routes.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "internal/auth/jwt.h"
#include "internal/httpservice/basic_auth.h"
#include "pkg/mhttp/answers.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtime/time.h"

namespace spedra::httpservice {
namespace {

// How long an agent token stays valid: 7 days.
constexpr int64_t kAgentJWTSeconds = 604800;
// How long a protected bearer token stays valid: one day.
constexpr int64_t kProtectedBearerSeconds = 86400;

// Empty parts are left out: ("", "Denied") gives {"version":"1","error":"Denied"}. The values go
// through AppendJSONString so that quotes in them cannot break the object.
std::string AgentJWTAnswer(std::string_view jwt, std::string_view error) {
  std::string body = "{\"version\":\"1\"";
  if (!jwt.empty()) {
    body += ",\"jwt\":";
    mtext::AppendJSONString(body, jwt);
  }
  if (!error.empty()) {
    body += ",\"error\":";
    mtext::AppendJSONString(body, error);
  }
  body += '}';
  return body;
}

}  // namespace

TokenRoutes::TokenRoutes(const Config& cfg, mlog::Logger logger, std::shared_ptr<const CallerIdentity> identity)
    : logger_(std::move(logger)), identity_(std::move(identity)), localJWTPrivateKey_(cfg.LocalJWTPrivateKey) {
  // Outside a test build localAccounts_ stays empty, and routeAgentJWT then denies every login. A
  // failed read has the same effect: it is logged and construction goes on.
  if (!cfg.TestBuild) return;
  auto accounts = localaccounts::ReadAccounts(mfilepath::Join({cfg.PersistPath, "accounts.cfg"}));
  if (!accounts) {
    logger_.Error("could not load local accounts", {mlog::Err(accounts.error())});
  } else {
    localAccounts_ = std::move(*accounts);
  }
}

void TokenRoutes::routeAgentJWT(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  // Set before the checks, so denials are marked as meta too.
  st.stream = kStreamMeta;
  // One answer for every failure: the caller cannot tell an unknown login from a wrong password.
  // The reason goes to the debug log only.
  auto deny = [&w] { mhttp::WriteJSON(w, 401, AgentJWTAnswer("", "Denied")); };
  std::optional<BasicCredentials> creds = BasicAuth(r);
  if (!creds) {
    logger_.Debug("agent-jwt request failed; basic auth parse failed");
    return deny();
  }
  const localaccounts::Account* account = localAccounts_ ? localAccounts_->Find(creds->login) : nullptr;
  if (account == nullptr) {
    logger_.Debug("agent-jwt request failed; no such account", {mlog::String("login", creds->login)});
    return deny();
  }
  if (!account->CheckPassword(creds->password)) {
    logger_.Debug("agent-jwt request failed; password check failed", {mlog::String("login", creds->login)});
    return deny();
  }
  auto jwt = account->NewJWT(localJWTPrivateKey_, mtime::Unix(mtime::Now().Unix() + kAgentJWTSeconds, 0));
  if (!jwt) {
    logger_.Debug("agent-jwt request failed; generating jwt failed",
                  {mlog::String("login", creds->login), mlog::Err(jwt.error())});
    return deny();
  }
  w.Header().Set("X-Agent-Jwt", *jwt);
  mhttp::WriteJSON(w, 200, AgentJWTAnswer(*jwt, ""));
}

void TokenRoutes::routeGetToken(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& st) {
  if (st.params.ByName("project_id").empty()) {
    w.WriteHeader(400);
    (void)w.Write("project_id required");
    return;
  }
  std::string authorization = r.header.Get("Authorization");
  // Lower-cases a copy, ASCII only, to compare the scheme; "BEARER x" passes, and the request
  // keeps its header as sent.
  for (char& c : authorization) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The prefix includes the space, so "Bearer" alone is refused.
  if (!(authorization.size() > 6 && authorization.starts_with("bearer "))) {
    w.WriteHeader(400);
    (void)w.Write("Authorization header should start with 'Bearer '");
    return;
  }
  // The identity ServeHTTP resolved for this request: a Bearer token has
  // been confirmed by the core authentication service for the agent's
  // organisation, or refused.
  auth::ReqAuthResult who = identity_->Resolve(r, st.context);
  // Kept in the request's state so that later steps see the resolved identity.
  st.context = who.context;
  if (who.err || !auth::CheckInfo(who.info, mtime::Now())) {
    w.WriteHeader(401);
    return;
  }
  const auth::KeyKind kind = auth::KindOf(localJWTPrivateKey_.get());
  // Starts as a failure and is replaced only for an RSA or EC key; with any other kind the route
  // answers 500.
  merrors::Result<std::string> token =
      merrors::Failf("unable to generate NewJWT from {}", auth::KeyTypeName(localJWTPrivateKey_.get()));
  const int64_t exp = mtime::Now().Unix() + kProtectedBearerSeconds;
  if (kind == auth::KeyKind::kRSA || kind == auth::KeyKind::kEC) {
    token = auth::SignJWT(fmt::format(R"({{"exp":{},"login":"testbuild"}})", exp), localJWTPrivateKey_.get());
  }
  if (!token) {
    logger_.Error("error creating jwtString", {mlog::Err(token.error())});
    w.WriteHeader(500);
    return;
  }
  std::string body = "{\"protected_bearer_token\":";
  mtext::AppendJSONString(body, "OrvaneProtectedBearer " + *token);
  // Counted again from the current time, so it may be 86399 if a second passed while signing. The
  // doubled brace prints the one that closes the object.
  body += fmt::format(",\"expires_in\":{}}}", exp - mtime::Now().Unix());
  mhttp::WriteJSON(w, 200, body);
  // Reached on success only; the earlier returns leave the stream mark as it was.
  st.stream = kStreamMeta;
}

}  // namespace spedra::httpservice
