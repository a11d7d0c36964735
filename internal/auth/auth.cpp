/*
 * Turns an Authorization header into an Info with agent, organisation, rank and expiry, or into an
 * error. ParseAuthInfo picks the path by scheme: a signed token is verified with the public key
 * and read locally, while a bearer token is checked by a request to the core service.
 * ParseReqAuthInfo wraps this and keeps the outcome in the request context. CheckInfo is a
 * separate step that compares the expiry with a given time and the organisation with the required
 * one; the parsing functions do not call it.
 */
#include "internal/auth/auth.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/auth/jwt.h"
#include "pkg/mpath/mfilepath/path.h"
#include "pkg/mtext/go_value.h"
#include "pkg/mtext/quote.h"
#include "pkg/murl/url.h"

namespace spedra::auth {
namespace {

// ParseReqAuthInfo stores and looks up its result under this key, so both must use the same one.
constexpr char kCachedAuthResultKey[] = "auth/cachedAuthResult";

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A missing or null claim gives an empty text. A claim of another type is printed instead of
// refused, so a numeric id still yields a text.
std::string ClaimText(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return mtext::GoPrint(*it);
}

// The pointer refers into `claims` and is valid no longer than that object. A missing claim gives
// nullptr, but a JSON null gives a pointer to a null value, so callers test for both.
const nlohmann::json* Claim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : &*it;
}

std::string GoTypeOf(const nlohmann::json* v) {
  if (v == nullptr) return "<nil>";
  return mtext::GoTypeName(*v);
}

// The integer part of a double, as a 64-bit integer would hold it.
int64_t IntegerPart(double d) {
  // Cuts towards zero: 3.9 gives 3 and -3.9 gives -3. Converting a double outside the 64-bit range
  // is undefined in C++, so such a value becomes 0 below.
  double t = std::trunc(d);
  // Doubles this large are multiples of 2048, so their low bits are 0.
  if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(t);
}

// Spells the layouts as a Go slice literal for the error about "exp". The bound 4 must match the
// size of kExpLayouts.
std::string LayoutList() {
  std::string out = "[]string{";
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += ", ";
    out += mtext::Quote(kExpLayouts[i]);
  }
  return out + "}";
}

// Go's strconv.Atoi.
merrors::Result<int64_t> Atoi(const std::string& s) {
  auto syntax = [&] { return merrors::Failf("strconv.Atoi: parsing {}: invalid syntax", mtext::Quote(s)); };
  if (s.empty()) return syntax();
  // Skips one sign, so "+5" passes, while a sign alone is a syntax error.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return syntax();
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return syntax();
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // taken for a new one. The digits were checked above, which leaves the range as the one thing
  // that can fail.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return merrors::Failf("strconv.Atoi: parsing {}: value out of range", mtext::Quote(s));
  return static_cast<int64_t>(v);
}

// Reads the claims once the signature check has passed. A bad "rank" or "exp" sets the error after
// the ids are filled in, so a caller must look at `err` before using `info`.
void SignedTokenPath(std::string_view credentials, const PublicKey& key, AuthResult& out) {
  auto claims = VerifyJWT(credentials, key.get());
  if (!claims) {
    out.err = merrors::Errorf("auth could not parse jwt: {}", claims.error().Message());
    return;
  }
  Info& info = out.info;
  info.AgentID = ClaimText(*claims, "name");
  info.OrgID = ClaimText(*claims, "org_id");
  info.ProjectID = ClaimText(*claims, "project_id");
  info.UserID = ClaimText(*claims, "user_id");

  const nlohmann::json* rank = Claim(*claims, "rank");
  if (rank != nullptr && rank->is_number()) {
    // The fraction is cut and the low 8 bits are kept: 2.9 gives 2 and 258 gives 2 as well. A
    // missing or null rank leaves the field as it was.
    info.Rank = static_cast<uint8_t>(IntegerPart(rank->get<double>()) & 0xff);
  } else if (rank != nullptr && !rank->is_null()) {
    out.err = merrors::Errorf("unknown \"rank\" type: {}", GoTypeOf(rank));
    return;
  }

  const nlohmann::json* exp = Claim(*claims, "exp");
  if (exp != nullptr && exp->is_number()) {
    double whole = 0;
    // Splits seconds and fraction: 1700000000.5 gives 1700000000 seconds and 500000000
    // nanoseconds.
    double frac = std::modf(exp->get<double>(), &whole);
    info.Expires = mtime::Unix(IntegerPart(whole), static_cast<int64_t>(frac * 1e9));
  } else if (exp != nullptr && exp->is_string()) {
    const std::string text = exp->get<std::string>();
    auto t = mtime::ParseRFC3339(text);
    if (!t) {
      out.err = merrors::Errorf("auth could not parse time \"exp\":{} after trying multiple formats {}",
                                mtext::Quote(text), LayoutList());
      return;
    }
    info.Expires = *t;
  } else {
    // Unlike the rank, the expiry is required: missing and null both end here as "<nil>".
    out.err = merrors::Errorf("unknown \"exp\" type: {}", exp == nullptr || exp->is_null() ? "<nil>" : GoTypeOf(exp));
  }
}

// Asks the core service about the token. A 2xx answer with a readable lifetime header accepts it;
// every other outcome sets the error and leaves the organisation unset.
void BearerPath(std::string_view credentials, const config::Config& cfg, mhttp::Client* client, AuthResult& out) {
  if (client == nullptr) {
    out.err = merrors::Error("cannot validate \"Bearer\" tokens");
    return;
  }
  auto core = murl::ParseURL(cfg.CoreURL);
  if (!core) {
    out.err = merrors::Error::WithCause("invalid CoreURL: " + core.error().Message(), core.error());
    return;
  }
  // Without a path in CoreURL, the organisation "org-1" gives "/api/orgs/org-1"; with no OrgID the
  // path ends at "/api/orgs".
  std::string joined = core->path + "/api/orgs";
  if (!cfg.OrgID.empty()) joined += "/" + cfg.OrgID;
  core->path = mfilepath::Clean(joined);
  // The raw form belongs to the old path and would no longer match the new one.
  core->raw_path.clear();
  const std::string url = core->String();
  const std::string quoted = mtext::Quote(url);

  // A peer's token must not smuggle extra header lines.
  for (char c : credentials) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. A tab is refused as well.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out.err = merrors::Errorf(
          "bearer validation failed just preparing for a request to {}: "
          "net/http: invalid header field value for \"Authorization\"",
          quoted);
      return;
    }
  }
  auto req = mhttp::NewRequest("GET", url, nullptr);
  if (!req) {
    out.err = merrors::Error::WithCause(
        fmt::format("bearer validation failed just preparing for a request to {}: {}", quoted, req.error().Message()),
        req.error());
    return;
  }
  req->header.Set("Authorization", "Bearer " + std::string(credentials));
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    out.err = merrors::Error::WithCause(
        fmt::format("bearer validation failed with {}: {}", quoted, resp.error().Message()), resp.error());
    return;
  }
  if (resp->body) (void)resp->body->Close();  // only the status and headers matter
  if (resp->status_code >= 200 && resp->status_code < 300) {
    // An empty value is a syntax error in Atoi, so a 2xx answer without a lifetime does not
    // validate the token.
    auto secs = Atoi(resp->header.Get("sc-token-expires-in"));
    if (!secs) {
      out.err = merrors::Error::WithCause(
          fmt::format("bearer validation failed parsing sc-token-expires-in header with {}: {}", quoted,
                      secs.error().Message()),
          secs.error());
      return;
    }
    // The organisation only once the whole answer is valid: a failed
    // validation must not pass as a sighting of the organisation.
    out.info.OrgID = cfg.OrgID;
    // The header holds a lifetime in seconds, so 3600 makes the token expire one hour from now.
    out.info.Expires = mtime::Now().Add(mtime::Duration(std::chrono::seconds(*secs)));
    return;
  }
  // If the answer has no status text, one is put together from the code, such as "403 Forbidden".
  std::string status = resp->status.empty()
                           ? fmt::format("{} {}", resp->status_code, mhttp::StatusText(resp->status_code))
                           : resp->status;
  out.err = merrors::Errorf("bearer validation failed status check with {}: {}", quoted, mtext::Quote(status));
}

}  // namespace

// Written in Go's reference-time notation. In this code they serve the error text, while
// ParseRFC3339 does the parsing.
const char* const kExpLayouts[4] = {
    "2006-01-02T15:04:05Z",
    "2006-01-02T15:04:05-07:00",
    "2006-01-02T15:04:05.000000000Z",
    "2006-01-02T15:04:05.000000000-07:00",
};

// Splits at the first blank, so "Token  abc" gives the scheme "token" and the credentials "abc". A
// header without a blank is an unknown format, and one that starts with a blank has an empty
// scheme and is an unknown type.
AuthResult ParseAuthInfo(std::string_view auth, const PublicKey& jwt_public_key, const config::Config& cfg,
                         mhttp::Client* client) {
  AuthResult out;
  size_t blank = auth.find(' ');
  if (blank == std::string_view::npos) {
    out.err = merrors::Errorf("unknown auth format: {}", mtext::Quote(auth));
    return out;
  }
  std::string scheme(TrimSpace(auth.substr(0, blank)));
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view credentials = TrimSpace(auth.substr(blank + 1));
  if (scheme == "token" || scheme == "orvaneprotectedbearer") {
    SignedTokenPath(credentials, jwt_public_key, out);
  } else if (scheme == "bearer") {
    BearerPath(credentials, cfg, client, out);
  } else if (scheme == "orvaneinvitetoken") {
    // This scheme is recognised but not supported, so it gets a message of its own.
    out.err = merrors::Errorf("cannot validate {} tokens", mtext::Quote(scheme));
  } else {
    out.err = merrors::Errorf("unknown auth type: {}", mtext::Quote(scheme));
  }
  return out;
}

// Errors are cached like successes, so a refused bearer token does not cause a second request to
// the core service. The context passed in stays unchanged; the caller must carry on with the
// returned one for the cache to work.
ReqAuthResult ParseReqAuthInfo(const mhttp::Request& request, const mhttp::Context& request_context,
                               const PublicKey& jwt_public_key, const config::Config& cfg, mhttp::Client* client) {
  if (const auto* cached = request_context.ValueAs<CachedAuthResult>(kCachedAuthResultKey)) {
    return ReqAuthResult{request_context, cached->authInfo, cached->err};
  }
  AuthResult r = ParseAuthInfo(request.header.Get("Authorization"), jwt_public_key, cfg, client);
  // Copies the info and the error before the next line moves them out of `r`.
  mhttp::Context ctx = request_context.WithValue(kCachedAuthResultKey, CachedAuthResult{r.info, r.err});
  return ReqAuthResult{std::move(ctx), std::move(r.info), std::move(r.err)};
}

// A token without an expiry is refused, and one that expires exactly at `now` counts as expired.
// An empty `required_org` skips the comparison of organisations.
merrors::Status CheckInfo(const Info& info, const mtime::Time& now, std::string_view required_org) {
  if (info.Expires.IsZero()) return merrors::Failf("auth token carries no expiry");
  if (!info.Expires.After(now)) return merrors::Failf("auth token has expired");
  if (!required_org.empty() && info.OrgID != required_org) {
    return merrors::Failf("auth token is for another organisation");
  }
  return {};
}

}  // namespace spedra::auth
