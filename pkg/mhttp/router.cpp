/*
 * Splits route patterns into segments once, at registration, then walks request paths along them.
 * Resolve drives a request: it tries an exact match, then a redirect, then the methods that serve
 * the same path, and reports the outcome for the caller to act on. Redirects and the Allow header
 * are written here, other answers are not. Routes of a method are tried in registration order and
 * the first that fits wins, so a parameter route added before an overlapping static one hides it.
 */
#include "pkg/mhttp/router.h"

#include <algorithm>
#include <optional>

#include "pkg/mhttp/answers.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {
namespace {

// Folds ASCII letters only, whatever the locale; bytes of a UTF-8 sequence pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The path with its trailing slash removed, or with one added.
std::string ToggleTrailingSlash(std::string_view path) {
  // The size check keeps "/" from becoming an empty path; it turns into "//" instead.
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

}  // namespace

std::string Params::ByName(std::string_view name) const {
  // The first binding wins when a pattern repeats a name. A name bound to empty text looks the
  // same as one that is not bound.
  for (const Param& p : items) {
    if (p.key == name) return p.value;
  }
  return "";
}

merrors::Status RouteMatcher::AddPattern(std::string_view method, std::string_view pattern, size_t id, PathForm form) {
  if (method.empty()) return merrors::Failf("route {}: empty method", pattern);
  if (pattern.empty() || pattern[0] != '/') return merrors::Failf("route {}: path must begin with '/'", pattern);
  Route route{std::string(pattern), {}, id, form};
  std::string_view rest = pattern.substr(1);
  // Runs once more after a trailing slash, so "/a/" yields the static segments "a" and "". That
  // empty last segment is what sets "/a/" apart from "/a" in Match.
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg[0] == ':') {
      if (seg.size() == 1) return merrors::Failf("route {}: unnamed parameter", pattern);
      route.segments.push_back({Segment::Kind::kParam, std::string(seg.substr(1))});
    } else if (!seg.empty() && seg[0] == '*') {
      if (seg.size() == 1) return merrors::Failf("route {}: unnamed catch-all", pattern);
      if (slash != std::string_view::npos) return merrors::Failf("route {}: catch-all must end the path", pattern);
      route.segments.push_back({Segment::Kind::kCatchAll, std::string(seg.substr(1))});
    } else {
      route.segments.push_back({Segment::Kind::kStatic, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Looked up only after the pattern has parsed: indexing creates the entry, and a method left
  // without routes would still be listed by Allowed for "*".
  std::vector<Route>& list = routes_[std::string(method)];
  for (const Route& r : list) {
    // Only the pattern text is compared. "/a/:id" and "/a/:key" can both be registered, and Find
    // tries the earlier one first.
    if (r.pattern == pattern) return merrors::Failf("route {} {}: registered twice", method, pattern);
  }
  list.push_back(std::move(route));
  return {};
}

// Consumes one "/segment" of the path per route segment. For "/a/:id" and "/a/7", pos goes 0, 2, 4
// and ends at the path's size. The outputs are written only on success, so a route that fails
// halfway leaves the caller's params and fixed untouched.
bool RouteMatcher::Match(const Route& route, Path request_path, bool fold, Params* params, std::string* fixed) {
  const bool escaped = route.form == PathForm::kEscaped;
  const std::string_view path = escaped ? request_path.escaped : request_path.decoded;
  // Also turns away the "*" target of an OPTIONS request, which no pattern can match.
  if (path.empty() || path[0] != '/') return false;
  // The value a parameter binds: escaped text is unescaped.
  auto bind = [escaped](std::string_view text) -> std::optional<std::string> {
    if (!escaped) return std::string(text);
    auto plain = murl::PathUnescape(text);
    // A malformed escape makes the route not match; it is not reported as an error.
    if (!plain) return std::nullopt;
    return std::move(*plain);
  };
  Params bound;
  std::string registered;
  size_t pos = 0;  // always at a '/' or at the end
  for (const Segment& s : route.segments) {
    // The path ran out before the route did, as "/a" does against "/a/:id".
    if (pos >= path.size() || path[pos] != '/') return false;
    if (s.kind == Segment::Kind::kCatchAll) {
      std::string_view value = path.substr(pos);
      auto plain = bind(value);
      if (!plain) return false;
      bound.items.push_back({s.text, std::move(*plain)});
      // Kept as the request wrote it: only static segments have a registered spelling to restore.
      registered += value;
      pos = path.size();
      break;
    }
    size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos + 1, next - pos - 1);
    if (s.kind == Segment::Kind::kStatic) {
      if (fold ? !EqualFold(seg, s.text) : seg != s.text) return false;
      registered += '/';
      // Takes the pattern's spelling, not the request's: with fold, "/API/Xy" against "/api/:id"
      // gives "/api/Xy".
      registered += s.text;
    } else {
      if (seg.empty() && !escaped) return false;
      auto plain = bind(seg);
      if (!plain) return false;
      bound.items.push_back({s.text, std::move(*plain)});
      registered += '/';
      registered += seg;
    }
    pos = next;
  }
  // Path left over means no match: "/a/b" against "/a" stops with pos at 2 of 4.
  if (pos != path.size()) return false;
  if (params != nullptr) *params = std::move(bound);
  if (fixed != nullptr) *fixed = std::move(registered);
  return true;
}

// The result points into routes_, so it holds only until another route is added.
const RouteMatcher::Route* RouteMatcher::Find(std::string_view method, Path path, Params* params) const {
  auto it = routes_.find(method);
  if (it == routes_.end()) return nullptr;
  for (const Route& r : it->second) {
    if (Match(r, path, false, params, nullptr)) return &r;
  }
  return nullptr;
}

bool RouteMatcher::FindFolded(std::string_view method, std::string_view path, std::string* fixed) const {
  auto it = routes_.find(method);
  if (it == routes_.end()) return false;
  for (const Route& r : it->second) {
    if (Match(r, Path{path, path}, true, nullptr, fixed)) return true;
  }
  return false;
}

std::string RouteMatcher::Allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> allowed;
  for (const auto& [m, list] : routes_) {
    if (m == "OPTIONS") continue;
    // Tested before the method is excluded, so "*" lists the asking method too if it has routes.
    if (path == "*") {
      allowed.push_back(m);
      continue;
    }
    if (m == method) continue;
    for (const Route& r : list) {
      if (Match(r, Path{path, path}, false, nullptr, nullptr)) {
        allowed.push_back(m);
        break;
      }
    }
  }
  if (allowed.empty()) return "";
  // Added only beside another method, so a path served by OPTIONS routes alone gives "".
  allowed.push_back("OPTIONS");
  std::sort(allowed.begin(), allowed.end());
  std::string out;
  for (const std::string& m : allowed) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

RouteMatcher::Resolution RouteMatcher::Resolve(HTTPResponseWriter& w, Request& r, Params* params) const {
  using Kind = Resolution::Kind;
  // A copy, because the redirects below overwrite r.url.path.
  const std::string path = r.url.path;
  if (routes_.count(r.method) > 0) {
    const std::string escaped = r.url.EscapedPath();
    if (const Route* route = Find(r.method, Path{path, escaped}, params)) return {Kind::kRoute, route->id};
    if (r.method != "CONNECT" && path != "/") {
      // 307 has the client repeat the method and body, where a 301 may be followed with a GET.
      const int code = r.method == "GET" ? 301 : 307;
      std::string toggled = ToggleTrailingSlash(path);
      if (redirect_trailing_slash && Find(r.method, Path{toggled, toggled}, nullptr) != nullptr) {
        r.url.path = toggled;
        // raw_path belongs to the old path and must not outlive it when the URL is turned into
        // text.
        r.url.raw_path.clear();
        Redirect(w, r, r.url.String(), code);
        return {Kind::kRedirected};
      }
      if (redirect_fixed_path) {
        std::string cleaned = CleanPath(path);
        std::string fixed;
        // Tries the cleaned path, then its slash-toggled form. For the route "/api/projects", the
        // request "/API//projects/" cleans to "/API/projects/", which fails, and toggles to
        // "/API/projects", which gives "/api/projects".
        if (FindFolded(r.method, cleaned, &fixed) ||
            (redirect_trailing_slash && FindFolded(r.method, ToggleTrailingSlash(cleaned), &fixed))) {
          r.url.path = fixed;
          r.url.raw_path.clear();
          Redirect(w, r, r.url.String(), code);
          return {Kind::kRedirected};
        }
      }
    }
  }
  // With handle_options on, an OPTIONS request that no other method serves ends as not found,
  // never as 405; with it off, it takes the 405 branch like other methods.
  if (r.method == "OPTIONS" && handle_options) {
    if (std::string allow = Allowed(path, "OPTIONS"); !allow.empty()) {
      w.Header().Set("Allow", allow);
      return {Kind::kOptions};
    }
  } else if (handle_method_not_allowed) {
    if (std::string allow = Allowed(path, r.method); !allow.empty()) {
      w.Header().Set("Allow", allow);
      return {Kind::kMethodNotAllowed};
    }
  }
  return {Kind::kNotFound};
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // i may equal the size once, after a trailing slash; substr then yields an empty part, which is
  // skipped, and the next step ends the loop.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    if (part == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A trailing slash (or a final "." or "..") keeps the path a directory.
  const bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..") || p == "." || p == "..";
  // The size check keeps the root from becoming "//".
  if (trailing && out.size() > 1) out += '/';
  return out;
}

}  // namespace spedra::mhttp
