// The built-in base URLs of the three upstream services, per environment.
//
// This is the only place that names them. The hosts are placeholders under
// the reserved ".invalid" top-level domain, so no default setting can ever
// reach a real host; deployments and tests set ZOQServiceURL, VersaURL and
// CoreURL explicitly (tests point them at fakes on 127.0.0.1).
//
// Constants only; safe from any thread.
#pragma once

#include <string_view>

namespace spedra::config {

struct ServiceEndpoints {
  std::string_view zoq_service_url;  // product service
  std::string_view versa_url;        // Versa service
  std::string_view core_url;         // core authentication service, path /v1/core/
};

// As UpdateEnvironment sets them: each ends in a slash. The default record
// holds the production ones without the trailing slash.
inline constexpr ServiceEndpoints kProductionEndpoints{
    "https://api.orvane-spedra.invalid/",
    "https://versa.orvane-spedra.invalid/",
    "https://core.orvane-spedra.invalid/v1/core/",
};
inline constexpr ServiceEndpoints kStagingEndpoints{
    "https://api.staging.orvane-spedra.invalid/",
    "https://versa.staging.orvane-spedra.invalid/",
    "https://core.staging.orvane-spedra.invalid/v1/core/",
};
inline constexpr ServiceEndpoints kDevelopmentEndpoints{
    "https://api.development.orvane-spedra.invalid/",
    "https://versa.development.orvane-spedra.invalid/",
    "https://core.development.orvane-spedra.invalid/v1/core/",
};

}  // namespace spedra::config
