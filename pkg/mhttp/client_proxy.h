// Choice of the outgoing proxy from the environment, with the rules of Go's
// net/http: HTTPS_PROXY/https_proxy for https targets, HTTP_PROXY/
// http_proxy for http targets (ignored when REQUEST_METHOD says we run as
// a CGI program), NO_PROXY/no_proxy listing exceptions ("*", host names
// matching themselves and their subdomains, ".name" only subdomains, IP
// addresses, CIDR ranges, each optionally with a port). Loopback targets
// (localhost, 127.0.0.0/8, ::1) never use a proxy.
//
// ProxySettings is a plain value; EnvironmentProxySettings() is read once
// per process and then shared read-only.
#pragma once

#include <optional>
#include <string>

#include "pkg/murl/url.h"

namespace spedra::mhttp {

struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD was set

  // The proxy URL for a target, or none for a direct connection.
  std::optional<std::string> ProxyFor(const murl::URL& target) const;
};

// From the environment variables, read at the first call.
const ProxySettings& EnvironmentProxySettings();
// From the environment variables, read now (tests).
ProxySettings ReadProxySettings();

}  // namespace spedra::mhttp
