/*
 * Decides for a target URL whether the request goes through a proxy, and through which one.
 * ReadProxySettings collects the variables into a plain value; ProxyFor picks the proxy by the
 * target's scheme, lets UseProxy hold the host against the loopback rule and the no_proxy list,
 * and then normalises the proxy's URL. Host and list entries are both lower-cased before they are
 * compared.
 */
#include "pkg/mhttp/client_proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/mtext/ascii.h"

namespace spedra::mhttp {
namespace {

// Read once per process (EnvironmentProxySettings), and the agent sets the
// proxy variables before it makes its first request: no read races with a
// change.
std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);                      // NOLINT(concurrency-mt-unsafe)
  // A variable that is set but empty counts as unset, so an empty HTTP_PROXY does not hide
  // http_proxy.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr ? std::string(v) : std::string();
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

struct IP {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {0};
};

std::optional<IP> ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      std::memset(ip.bytes + 4, 0, 12);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, kV6Loopback, 16) == 0;
}

// Compares the leading bits of both addresses, highest bit first. With bits = 12, i runs from 0 to
// 11: all of byte 0 and, through the masks 0x80 to 0x10, the upper half of byte 1. Addresses of
// different families never match.
bool InPrefix(const IP& ip, const IP& net, int bits) {
  if (ip.family != net.family) return false;
  const int total = ip.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net.bytes[byte] & mask)) return false;
  }
  return true;
}

bool SameIP(const IP& a, const IP& b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

// Splits "host:port" / "[v6]:port" / "host"; port "" when none.
void SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  host = s;
  port.clear();
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string::npos) {
      host = s.substr(1, close - 1);
      if (close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    }
    return;
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address such as ::1, which stays
  // whole and gets no port.
  if (colon != std::string::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
}

// Go's useProxy for a lower-cased host and its port.
bool UseProxy(const std::string& host, const std::string& port, const std::string& no_proxy) {
  if (host.empty()) return true;
  // ".localhost" is 10 characters long, so the length check asks for at least one character before
  // it.
  if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) {
    return false;
  }
  const auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;

  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = mtext::ToLowerASCII(Trim(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIP(entry.substr(0, slash));
      if (net && ip) {
        char* end = nullptr;
        long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
        if (end != nullptr && *end == '\0' && InPrefix(*ip, *net, static_cast<int>(bits))) return false;
      }
      continue;
    }
    std::string ehost;
    std::string eport;
    SplitHostPort(entry, ehost, eport);
    if (auto eip = ParseIP(ehost)) {
      if (ip && SameIP(*ip, *eip) && (eport.empty() || eport == port)) return false;
      // An entry that is an IP address is settled here and never reaches the name comparison
      // below.
      continue;
    }
    if (!eport.empty() && eport != port) continue;
    if (ehost.empty()) continue;
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    bool match_host = false;
    if (ehost.front() != '.') {
      ehost.insert(0, 1, '.');
      match_host = true;
    }
    const bool suffix =
        host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if (suffix || (match_host && host == ehost.substr(1))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ProxySettings::ProxyFor(const murl::URL& target) const {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = https_proxy;
  } else if (target.scheme == "http") {
    // A CGI server passes a request's Proxy header on as HTTP_PROXY, so under CGI the variable may
    // not be configuration at all.
    if (!cgi) proxy = http_proxy;
  }
  if (proxy.empty()) return std::nullopt;
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (!UseProxy(mtext::ToLowerASCII(target.Hostname()), port, no_proxy)) return std::nullopt;
  auto parsed = murl::ParseURL(proxy);
  if (!parsed || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5" &&
       parsed->scheme != "socks5h")) {
    // "proxy.example:3128" is an http proxy.
    auto with_scheme = murl::ParseURL("http://" + proxy);
    if (with_scheme && !with_scheme->host.empty()) return with_scheme->String();
    return std::nullopt;
  }
  return parsed->String();
}

ProxySettings ReadProxySettings() {
  ProxySettings s;
  s.http_proxy = Env("HTTP_PROXY", "http_proxy");
  s.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  s.no_proxy = Env("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");  // NOLINT(concurrency-mt-unsafe): as Env
  s.cgi = rm != nullptr && *rm != '\0';
  return s;
}

const ProxySettings& EnvironmentProxySettings() {
  // Initialised once even when several threads make the first call together; later changes to the
  // environment are not seen.
  static const ProxySettings settings = ReadProxySettings();
  return settings;
}

}  // namespace spedra::mhttp
