/*
 * Turns URL text into a URL value and back, byte by byte, with one escaping rule that varies by
 * the part of the URL. ParseWith cuts off the fragment, Parse then takes scheme, query and
 * authority from what is left, and SetPath gets the remainder; the order matters, as each step
 * searches just the text the earlier ones left. Helpers return bare reasons, and ParseWith puts
 * the "parse ...:" prefix in front. Printing prefers the path as it was written, as long as that
 * still decodes to the current path.
 */
#include "pkg/murl/url.h"

#include <utility>

#include "pkg/mtext/quote.h"

namespace spedra::murl {
namespace {

// The part of a URL a byte stands in, which decides whether it needs escaping. kHost and kZone
// follow the same rules here; kQueryComponent is the one mode that exchanges "+" and space.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that IsHex accepts; for others the result is meaningless. 'f' gives 'f' - 'a'
// + 10 = 15.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// RFC 3986 sub-delimiters: ! $ & ' ( ) * + , ; =
bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Settles the bytes that may stand as they are and escapes whatever falls through. A space, "%"
// and bytes from 0x80 up therefore need escaping in every mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Hosts keep their sub-delimiters, the IPv6 brackets and the port colon;
    // < > " stay as Go leaves them.
    if (IsSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"') return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In the host modes just "/", "?" and "@" get this far; they break out and end at the final
      // return, so they are escaped.
      switch (mode) {
        case Mode::kPath:
          // A bare "?" would start the query when read back. "/" is kept so that the segments stay
          // apart.
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

// The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7f: 0xC3
// gives "%C3". A signed char could index before the table.
std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Tested before ShouldEscape, which would turn the space into "%20". A real plus becomes "%2B"
    // in this mode, so the two stay distinct.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One pass from left to right that does not rescan its output, so "%2541" gives "%41" and not "A".
// The first bad escape ends it without a partial result.
merrors::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first and keeps both lookups in range: for "%4", i + 2 is 2 and the
      // size is 2, so it fails here.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return merrors::Failf("invalid URL escape {}", mtext::Quote(bad));
      }
      // "%2F" gives 2 << 4 | 15 = 47, which is "/".
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      // Raw bytes from 0x80 up are let through although ShouldEscape would have them escaped;
      // String() writes them as escapes later.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return merrors::Failf("invalid character {} in host name", mtext::Quote(std::string_view(&s[i], 1)));
      }
      out += c;
    }
  }
  return out;
}

// Tells whether s could stand in a URL as written. "%" passes without a look at its digits, so
// EscapedPath still has to decode the text afterwards.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    if (IsSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%') continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// The bytes are taken as unsigned; as signed chars, those from 0x80 up could be negative and would
// count as control characters.
bool HasCTLByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits off "scheme:"; an error only for a leading colon.
merrors::Status GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // Sets rest on each successful return and leaves scheme alone when there is none. The first
  // colon decides: "a:b/c:d" gives "a" and "b/c:d".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" counts as having none.
      if (i == 0) {
        rest = raw;
        return {};
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) return merrors::Fail(merrors::Error("missing protocol scheme"));
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    rest = raw;  // not a scheme character: no scheme
    return {};
  }
  // Reached when raw is empty or consists of scheme characters without a colon, such as "h".
  rest = raw;
  return {};
}

// Takes the port with its colon. Both an empty string and a lone ":" are valid, and the number has
// no upper bound, so ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port but does not cut it off: the result is the whole decoded host with brackets and
// port, which Hostname() and Port() split later.
merrors::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return merrors::Fail(merrors::Error("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return merrors::Failf("invalid port {} after host", mtext::Quote(port));
    }
    // An IPv6 zone ("%25eth0") is unescaped in zone mode.
    size_t zone = host.substr(0, close).find("%25");
    // The three pieces cover the text without gap or overlap. "[::1%25eth0]:80" is decoded as
    // "[::1", "%25eth0" and "]:80" and becomes "[::1%eth0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return merrors::Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return merrors::Fail(h2.error());
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return merrors::Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon);
      if (!ValidOptionalPort(port)) {
        return merrors::Failf("invalid port {} after host", mtext::Quote(port));
      }
    }
  }
  // A bracketed host without a zone ends up here too.
  return Unescape(host, Mode::kHost);
}

merrors::Status ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates, so "a@b@h" has the user information "a@b" and the host "h".
  size_t at = authority.rfind('@');
  std::string_view host_part = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    // Checked but not decoded, because user keeps the text as written.
    for (unsigned char c : userinfo) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || IsSubDelim(c) || c == ':' || c == '%' || c == '@';
      if (!ok) return merrors::Fail(merrors::Error("net/url: invalid userinfo"));
    }
    u.user = std::string(userinfo);
    u.has_user = true;
    host_part = authority.substr(at + 1);
  }
  auto host = ParseHost(host_part);
  if (!host) return merrors::Fail(host.error());
  u.host = std::move(*host);
  return {};
}

// Stores the decoded path, and the written one just when escaping the decoded path would not
// restore it.
merrors::Status SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return merrors::Fail(path.error());
  u.path = std::move(*path);
  // Lower-case escapes differ as well: "/%c3%a9" is kept in raw_path because Escape writes
  // "/%C3%A9".
  if (Escape(u.path, Mode::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return {};
}

// Expects a fresh u and may leave it partly filled on an error; ParseWith then drops it.
merrors::Status Parse(std::string_view raw, bool via_request, URL& u) {
  if (HasCTLByte(raw)) return merrors::Fail(merrors::Error("net/url: invalid control character in URL"));
  // ParseURL accepts an empty string and returns a URL with empty parts.
  if (raw.empty() && via_request) return merrors::Fail(merrors::Error("empty url"));
  // Handled before the general rules, which would refuse "*" as a request target.
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  if (auto st = GetScheme(raw, u.scheme, rest); !st) return st;
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A lone trailing "?" leaves raw_query empty, so the flag is what lets it be written back.
  // "/x?a?" takes the other branch and gives the query "a?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no slash after it, the rest is opaque and is neither decoded nor split
  // further; its query has already been taken off.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    if (via_request) return merrors::Fail(merrors::Error("invalid URI for request"));
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // Such a colon would read as the end of a scheme. "a/b:c" passes, as its slash comes first.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return merrors::Fail(merrors::Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || (!via_request && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view after;
    if (slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return st;
    rest = after;
  }
  return SetPath(u, rest);
}

merrors::Result<URL> ParseWith(std::string_view raw, bool via_request) {
  URL u;
  std::string_view without_fragment = raw;
  std::string fragment;
  bool has_fragment = false;
  if (!via_request) {
    // Cut off before the rest is parsed, so a "?" or ":" behind the "#" is not taken for a query
    // or a scheme: "/x#a?b" has no query.
    if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
      without_fragment = raw.substr(0, hash);
      fragment = std::string(raw.substr(hash + 1));
      has_fragment = true;
    }
  }
  if (auto st = Parse(without_fragment, via_request, u); !st) {
    return merrors::Failf("parse {}: {}", mtext::Quote(raw), st.error().Message());
  }
  if (has_fragment) {
    // Decoded last, so a fault in the main part is reported before one in the fragment.
    auto f = Unescape(fragment, Mode::kFragment);
    if (!f) return merrors::Failf("parse {}: {}", mtext::Quote(raw), f.error().Message());
    u.fragment = std::move(*f);
  }
  return u;
}

}  // namespace

merrors::Result<URL> ParseURL(std::string_view raw) { return ParseWith(raw, false); }
merrors::Result<URL> ParseRequestURI(std::string_view raw) { return ParseWith(raw, true); }

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
merrors::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
merrors::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }

std::string URL::EscapedPath() const {
  // raw_path counts only if its characters may stand in a path and it still decodes to path; a
  // literal space or a path changed later leads to fresh escaping.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would write "%2A", which is not the "*" a request line needs.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

namespace {

// Splits "host:port" at the last colon when what follows is a valid port,
// then drops IPv6 brackets, so "[::1]" and "a:b:80" come apart correctly.
std::pair<std::string, std::string> SplitHostPort(std::string_view h) {
  std::string_view port;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  // Done after the port is cut, so "[::1]:99" first becomes "[::1]" and then "::1". The size test
  // keeps front() and back() off an empty string.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {std::string(h), std::string(port)};
}

}  // namespace

std::string URL::Hostname() const { return SplitHostPort(host).first; }

std::string URL::Port() const { return SplitHostPort(host).second; }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An opaque part replaces the authority and the path, which are ignored when it is set.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += user + "@";
      // A "%" decoded from an IPv6 zone becomes "%25" again here, so the host can be parsed once
      // more.
      out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // Without the slash the path would run into the host: "h" and "x" must give "h/x".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon gets "./" so it
      // does not read as a scheme.
      size_t colon = p.find(':');
      size_t slash = p.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

}  // namespace spedra::murl
