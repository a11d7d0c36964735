// URLs as Go's net/url reads and writes them.
//
// ParseURL splits a URL into scheme, user information, host, path, query
// and fragment, with Go's rules and error texts ("parse \"x\": ..."); the
// path is kept both decoded (Path) and as written (RawPath, only when it
// differs from the standard escaping of Path). String() and RequestURI()
// write it back. ParseRequestURI reads a request line's target. Also the
// path and query-component escapers.
//
// A URL is a plain value: safe to read from many threads, copy to mutate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::murl {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style: what follows the scheme
  std::string user;    // user information before "@", as written; empty when none
  bool has_user = false;
  std::string host;      // host or host:port
  std::string path;      // decoded
  std::string raw_path;  // the path as written, when it is not the standard escaping
  bool force_query = false;
  std::string raw_query;  // without "?"
  std::string fragment;   // without "#"

  // The escaped path: raw_path when it is a valid encoding of path,
  // otherwise path escaped.
  std::string EscapedPath() const;
  // The path and query of a request line: EscapedPath() ("/" when empty),
  // then "?" and the query when there is one.
  std::string RequestURI() const;
  // The host without a valid trailing ":port" and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the last colon when they form a valid port, or "".
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  std::string String() const;
};

// Go's url.Parse.
merrors::Result<URL> ParseURL(std::string_view raw);
// Go's url.ParseRequestURI: an absolute URL or an absolute path, as a
// request line carries it.
merrors::Result<URL> ParseRequestURI(std::string_view raw);

// Percent-escaping of a path (Go's url.PathEscape escapes "/" too; this
// is the path-segment-preserving form that EscapedPath uses).
std::string EscapePath(std::string_view path);
// Go's url.QueryEscape and QueryUnescape.
std::string QueryEscape(std::string_view s);
merrors::Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathUnescape: every %XX decoded, "+" kept.
merrors::Result<std::string> PathUnescape(std::string_view s);

}  // namespace spedra::murl
