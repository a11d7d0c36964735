/*
 * Normalizes and takes apart slash-separated paths as plain text. Clean does the work in one pass
 * over its input; Join, JoinPath and Dir prepare a string and hand it to Clean, while Base and
 * IsAbs look at the text as given.
 */
#include "pkg/mpath/mfilepath/path.h"

namespace spedra::mfilepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Backing up removes the last element and the slash before it, but nothing below dotdot:
      // "abc/def" becomes "abc", and "/abc" becomes "/".
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A ".." that was kept must not be cancelled by the next one: for "../.." dotdot is 2
        // after the first, so the second is appended.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string JoinPath(std::string_view base, std::string_view path) {
  std::string p = Clean(path);
  if (!p.empty() && p[0] == '/') return p;
  return Join({base, p});
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash stays in, so "/b" yields "/"; without it the text would be empty and Clean would
  // answer ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

}  // namespace spedra::mfilepath
