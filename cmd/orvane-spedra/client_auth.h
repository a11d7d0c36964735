// resolveAuthValue: the credential text of every Protobuf client command,
// from `--user`, `--agent-jwt` and `--insecure-skip-verify`, with the
// password asked through promptPassword (once, only when a form needs it).
// ClientEndpoints: the per-environment login and project-token endpoints
// behind the "env/login/project/url" form.
//
// Runs on the command's main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/mauth/resolve.h"
#include "pkg/merrors/error.h"

namespace spedra::orvane_spedra {

// Test builds only: these variables, followed by the upper-case
// environment name ("..._STAGING"), replace that environment's core
// authentication service base (its path "/v1/core/api/login" is kept) and
// product service base, so that tests reach fakes on loopback.
inline constexpr std::string_view kTestCoreURLEnvPrefix = "ORVANE_SPEDRA_TEST_CORE_URL_";
inline constexpr std::string_view kTestServiceURLEnvPrefix = "ORVANE_SPEDRA_TEST_SERVICE_URL_";

// The built-in endpoints of "production", "staging" and "development" (the
// hosts of the configuration's environment sets); none for another name.
std::optional<mauth::Endpoints> ClientEndpoints(std::string_view env);

// With `insecure_skip_verify` the HTTP requests accept any server
// certificate too (the password then goes to an unverified peer).
merrors::Result<std::string> resolveAuthValue(std::string_view login, std::string_view jwt_endpoint,
                                              bool insecure_skip_verify);

}  // namespace spedra::orvane_spedra
