/*
 * Turns the credential options of a client command into the text it authenticates with.
 * resolveAuthValue builds an HTTP client and hands it to mauth::Resolve with two callbacks, a
 * password prompt and ClientEndpoints. ClientEndpoints picks the built-in hosts by environment
 * name, lets a test build replace them from environment variables, and trims both URLs before
 * returning them.
 */
#include "cmd/orvane-spedra/client_auth.h"

#include <cstdlib>

#include "cmd/orvane-spedra/common.h"
#include "internal/config/endpoints.h"
#include "pkg/mhttp/client.h"
#include "pkg/murl/url.h"
#include "product.h"

namespace spedra::orvane_spedra {

namespace {

constexpr std::string_view kLoginPath = "/v1/core/api/login";

std::optional<std::string> TestOverride(std::string_view prefix, std::string_view env) {
  if (!TestBuild()) return std::nullopt;
  std::string name(prefix);
  // Upper-cases ASCII letters by hand, independent of the locale: "staging" gives the suffix
  // "STAGING".
  for (char c : env) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  // A variable set to nothing counts as unset, so the built-in URL stays in use.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string TrimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// "scheme://host" of a base URL: the login path is fixed.
std::string Origin(std::string_view base) {
  auto url = murl::ParseURL(base);
  if (!url || url->scheme.empty()) return TrimRightSlashes(base);
  return url->scheme + "://" + url->host;
}

}  // namespace

std::optional<mauth::Endpoints> ClientEndpoints(std::string_view env) {
  const config::ServiceEndpoints* built_in = nullptr;
  if (env == "production") {
    built_in = &config::kProductionEndpoints;
  } else if (env == "staging") {
    built_in = &config::kStagingEndpoints;
  } else if (env == "development") {
    built_in = &config::kDevelopmentEndpoints;
  } else {
    return std::nullopt;
  }
  // The two overrides are looked up separately, so a test may replace one service and keep the
  // other built in.
  const std::string core = TestOverride(kTestCoreURLEnvPrefix, env).value_or(std::string(built_in->core_url));
  const std::string service =
      TestOverride(kTestServiceURLEnvPrefix, env).value_or(std::string(built_in->zoq_service_url));
  // The core base loses any path before the login path is added; the service base keeps its path
  // and loses only trailing slashes.
  return mauth::Endpoints{Origin(core) + std::string(kLoginPath), TrimRightSlashes(service)};
}

merrors::Result<std::string> resolveAuthValue(std::string_view login, std::string_view jwt_endpoint,
                                              bool insecure_skip_verify) {
  mhttp::ClientConfig cfg;
  cfg.Timeout = mtime::Duration(mauth::kRequestTimeout);
  cfg.InsecureSkipVerify = insecure_skip_verify;
  auto client = mhttp::NewClient(mhttp::Context(), cfg);
  // promptPassword ends the process itself when the read fails.
  auto prompt = [](bool twice) -> merrors::Result<std::string> { return promptPassword(twice); };
  return mauth::Resolve(login, jwt_endpoint, prompt, client, ClientEndpoints);
}

}  // namespace spedra::orvane_spedra
