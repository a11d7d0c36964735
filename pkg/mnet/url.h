// URL: a parsed URL reference with Go's net/url rules, which the agent's
// targets, base URLs and service endpoints follow: scheme (lower-cased),
// opaque part, user information, host (with port), decoded path, raw
// query and fragment. Parse errors read "parse \"<url>\": <reason>".
//
// A plain value; safe to share between threads for reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mnet {

struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<std::string> username;  // present when the URL had user info
  std::optional<std::string> password;
  std::string host;  // host or host:port, "[v6]:port"
  std::string path;  // decoded
  std::string raw_query;
  std::string fragment;
  bool force_query = false;

  // The host without port or brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  // The path escaped for the wire ("" stays "").
  std::string EscapedPath() const;
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  // The URL re-assembled.
  std::string String() const;
};

merrors::Result<URL> ParseURL(std::string_view raw);

// Percent-escapes `s` for a path segment context (keeps / and the
// characters Go leaves alone in paths).
std::string EscapePath(std::string_view s);
// Go's path.Clean: lexical clean-up of a slash-separated path.
std::string CleanPath(std::string_view p);

}  // namespace spedra::mnet
