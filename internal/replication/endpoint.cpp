/*
 * Splits endpoint settings into words, parses an endpoint into host, TLS flag and namespace, and
 * checks peer addresses. SplitEndpoints does not validate its words; parseProtobufEndpoint does
 * that for scheme and URL form. Neither checks the host, which may even be empty, so ValidHostPort
 * is the separate, stricter test.
 */
#include "internal/replication/endpoint.h"

#include <cctype>

#include "pkg/mnet/conn.h"
#include "pkg/mtext/quote.h"
#include "pkg/murl/url.h"

namespace spedra::replication {

merrors::Result<ProtobufEndpoint> parseProtobufEndpoint(std::string_view text) {
  auto u = murl::ParseURL(text);
  if (!u) return merrors::Fail(u.error());
  ProtobufEndpoint out;
  if (u->scheme == "protobuftls") {
    out.tls = true;
  } else if (u->scheme != "protobuf") {
    return merrors::Failf("unknown scheme {}", mtext::Quote(u->scheme));
  }
  out.host = u->host;
  out.nspace = u->path;
  // Just one slash goes: "//x" gives "/x", and "/" gives the empty namespace.
  if (!out.nspace.empty() && out.nspace.front() == '/') out.nspace.erase(0, 1);
  return out;
}

std::vector<std::string> SplitEndpoints(std::string_view setting) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < setting.size()) {
    while (i < setting.size() && std::isspace(static_cast<unsigned char>(setting[i]))) ++i;
    size_t start = i;
    while (i < setting.size() && !std::isspace(static_cast<unsigned char>(setting[i]))) ++i;
    if (i > start) out.emplace_back(setting.substr(start, i - start));
  }
  return out;
}

bool ValidHostPort(std::string_view addr) {
  for (char c : addr) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') return false;
  }
  auto hp = mnet::SplitHostPort(addr);
  // Five digits at most keep port at 99999 or below, so the sum cannot overflow.
  if (!hp || hp->first.empty() || hp->second.empty() || hp->second.size() > 5) return false;
  int port = 0;
  for (char c : hp->second) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace spedra::replication
