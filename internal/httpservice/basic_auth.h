// Basic credentials of a request, read as Go's Request.BasicAuth reads
// them: the first Authorization value, the scheme word "Basic" in any
// letter case and one blank, standard Base64 (with padding), login and
// password split at the first colon. A pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "pkg/mhttp/message.h"

namespace spedra::httpservice {

struct BasicCredentials {
  std::string login;
  std::string password;
};

std::optional<BasicCredentials> BasicAuth(const mhttp::Request& r);

}  // namespace spedra::httpservice
