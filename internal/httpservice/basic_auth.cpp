/*
 * Reads a login and password from the Authorization header, giving nullopt as soon as the scheme
 * word, the Base64 text or the colon is not as expected.
 */
#include "internal/httpservice/basic_auth.h"

#include "pkg/mbase64/base64.h"

namespace spedra::httpservice {

std::optional<BasicCredentials> BasicAuth(const mhttp::Request& r) {
  const std::string auth = r.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = auth[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char p = kPrefix[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    if (c != p) return std::nullopt;
  }
  auto decoded = mbase64::StdDecode(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // "ann:x:y" gives login "ann" and password "x:y"; either part may be empty.
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace spedra::httpservice
