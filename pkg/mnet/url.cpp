/*
 * Splits URL text into parts, puts parts back together as text, and cleans slash-separated paths.
 * ParseURL cuts off the fragment, then ParseInto takes scheme, query, authority and path from the
 * rest in that order, each step shortening what the next one sees. User information, host, path
 * and fragment are stored decoded, while opaque and raw_query stay as written, so String and
 * RequestURI escape the path but copy the query verbatim.
 */
#include "pkg/mnet/url.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "pkg/mtext/quote.h"

namespace spedra::mnet {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Decodes percent escapes: "%41" gives 4 * 16 + 1 = 65, 'A'. A '+' stays a '+'. With `host` set,
// an unescaped ASCII character must be unreserved or in the lists below, while bytes from 0x80 up
// pass, as in UTF-8 names.
merrors::Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return merrors::Failf("invalid URL escape {}", mtext::Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
      continue;
    }
    if (host && c != ':' && c != '[' && c != ']' && !Unreserved(c) &&
        std::string_view("!$&'()*+,;=<>\"").find(c) == std::string_view::npos &&
        static_cast<unsigned char>(c) < 0x80) {
      return merrors::Failf("invalid character {} in host name", mtext::Quote(std::string_view(&c, 1)));
    }
    out.push_back(c);
  }
  return out;
}

// Takes the port with its leading colon: "", ":" and ":80" pass, "80" does not. Only the form is
// checked, not the size of the number.
bool ValidPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

merrors::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // The port is looked for behind the last ']' because colons inside the brackets belong to the
    // address: "[::1]:80" leaves ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return merrors::Failf("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidPort(port)) return merrors::Failf("invalid port {} after host", mtext::Quote(port));
    return Unescape(host, true);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port)) return merrors::Failf("invalid port {} after host", mtext::Quote(port));
  }
  return Unescape(host, true);
}

merrors::Status ParseInto(URL& u, std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return merrors::Failf("net/url: invalid control character in URL");
    }
  }
  if (raw.empty()) return {};
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest = raw;
  // Scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the search ends without one; "1a:b" then
      // fails at the colon test on the first path segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return merrors::Failf("missing protocol scheme");
      // Whatever precedes the colon counts as scheme if its characters allow it, so "localhost:80"
      // gives scheme "localhost" and opaque "80".
      u.scheme.assign(raw.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A lone trailing '?' needs its own flag: raw_query is empty for both "/a?" and "/a", and String
  // must tell them apart.
  if (rest.size() >= 1 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return {};
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.find(':') != std::string_view::npos) {
      return merrors::Failf("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last '@' ends the user information, so an earlier one stays in the name or password. The
    // first ':' splits those two, so a password may hold colons.
    size_t at = authority.rfind('@');
    std::string_view hostpart = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), false);
      if (!user) return merrors::Fail(user.error());
      u.username = *user;
      if (colon != std::string_view::npos) {
        auto pass = Unescape(userinfo.substr(colon + 1), false);
        if (!pass) return merrors::Fail(pass.error());
        u.password = *pass;
      }
    }
    auto h = ParseHost(hostpart);
    if (!h) return merrors::Fail(h.error());
    u.host = *h;
  }
  auto p = Unescape(rest, false);
  if (!p) return merrors::Fail(p.error());
  u.path = *p;
  return {};
}

}  // namespace

merrors::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  std::string_view frag;
  // The fragment goes first, so a '?' behind the '#' belongs to the fragment and not to the query.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
  }
  auto fail = [&](const merrors::Error& e) {
    return merrors::Failf("parse {}: {}", mtext::Quote(raw), e.Message());
  };
  if (auto st = ParseInto(u, rest); !st) return fail(st.error());
  auto f = Unescape(frag, false);
  if (!f) return fail(f.error());
  u.fragment = *f;
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  // Skips a bracketed address first; otherwise the last colon inside "[::1]" would pass for the
  // port separator and give "1]".
  if (close != std::string_view::npos) h = h.substr(close + 1);
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

// Expects decoded text: '%' is itself escaped, so "%20" would become "%2520". '?' and '#' are
// escaped too, so they cannot end the path when the result is parsed again.
std::string EscapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c) || std::string_view("$&+,/:;=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string URL::EscapedPath() const { return EscapePath(path); }

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? EscapedPath() : opaque;
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || username) {
      if (!host.empty() || !path.empty() || username) out += "//";
      if (username) {
        out += EscapePath(*username);
        if (password) out += ":" + EscapePath(*password);
        out += "@";
      }
      out += host;
    }
    std::string p = EscapedPath();
    if (!p.empty() && p.front() != '/' && !host.empty()) out += "/";
    if (out.empty()) {
      // With nothing written before it, "a:b" would read back as scheme "a", so it goes out as
      // "./a:b".
      size_t slash = p.find('/');
      if (p.substr(0, slash).find(':') != std::string::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapePath(fragment);
  return out;
}

// Keeps a stack of segments, which are views into `p`. A ".." pops a name; with no name to pop it
// is kept in a relative path and dropped at the root: "a/../../b" gives "../b", "/a/../../b" gives
// "/b".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace spedra::mnet
