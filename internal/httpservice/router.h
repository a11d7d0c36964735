// Router: method-and-path route matching for the HTTP front end, with the
// rules editors and the dashboard rely on.
//
//   Router router;
//   (void)router.Add("GET", "/api/projects/:project_id/cache/source/:md5", handle);
//   (void)router.Add("GET", "/dashboard/*filepath", files);
//   router.ServeHTTP(w, r, state);
//
// A segment ":name" matches one non-empty path segment, a final "*name"
// the rest of the path with its leading "/"; both are bound in
// state.params. Matching uses the request's decoded path, except for
// routes added with PathForm::kEscaped (below). A request that
// matches no route of its method is, in this order: redirected to the
// registered form when only a trailing slash differs, or when the cleaned
// path matches ignoring letter case (301 for GET, 307 otherwise; never
// "/" or CONNECT, and only methods that have routes take part); answered
// by global_options with "Allow" set when it is an OPTIONS request for a
// path that other methods serve; answered 405 with "Allow" when other
// methods serve the path; else handed to not_found (404 when unset).
//
// Thread safety: Add and the settings are for construction; afterwards
// ServeHTTP and Allowed may be called from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mhttp/client_context.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::httpservice {

struct Param {
  std::string key;
  std::string value;
};

struct Params {
  std::vector<Param> items;
  // The value bound to `name`, or "".
  std::string ByName(std::string_view name) const;
};

// What the front end keeps for one request beside the request itself. The
// marks travel here, never as headers, so no client can set them.
struct RequestState {
  Params params;
  std::string stream;      // "meta" (the agent's own answer) or "proxied"; empty: unmarked
  std::string cached;      // "cached" when the answer came from the cache
  mhttp::Context context;  // carries the caller's identity, resolved once
  // A handler gave the answer up midway (a copy broke): ServeHTTP then
  // abandons the exchange (AbortResponse) and neither meters nor logs it.
  bool aborted = false;
};

using Handle = std::function<void(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& state)>;

// Which form of the path a route is matched against.
enum class PathForm {
  kDecoded,
  // The path as escaped on the wire, for routes whose parameters carry
  // text of their own: an escaped "/" ("%2F") stays inside its segment, a
  // parameter may be an empty segment, and each bound value is unescaped.
  kEscaped,
};

class Router {
 public:
  // Registers a route. Fails for a malformed pattern or a second route of
  // the same method and pattern.
  merrors::Status Add(std::string_view method, std::string_view pattern, Handle handle,
                      PathForm form = PathForm::kDecoded);

  void ServeHTTP(mhttp::HTTPResponseWriter& w, mhttp::Request& r, RequestState& state) const;

  // The methods with a route for `path` other than `method` and OPTIONS,
  // then OPTIONS, sorted and joined by ", "; "" when there is none. The
  // path "*" stands for the whole server.
  std::string Allowed(std::string_view path, std::string_view method) const;

  bool redirect_trailing_slash = true;
  bool redirect_fixed_path = true;
  bool handle_method_not_allowed = true;
  bool handle_options = true;
  Handle global_options;      // null: the answer carries only "Allow"
  Handle not_found;           // null: 404 "404 page not found"
  Handle method_not_allowed;  // null: 405 "Method Not Allowed"

 private:
  struct Segment {
    enum class Kind { kStatic, kParam, kCatchAll } kind;
    std::string text;  // the static text, or the parameter's name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    Handle handle;
    PathForm form = PathForm::kDecoded;
  };
  // A request's path in both forms.
  struct Path {
    std::string_view decoded;
    std::string_view escaped;
  };

  const Route* Find(std::string_view method, Path path, Params* params) const;
  // The registered form of a path that matches ignoring letter case.
  bool FindFolded(std::string_view method, std::string_view path, std::string* fixed) const;
  static bool Match(const Route& route, Path path, bool fold, Params* params, std::string* fixed);

  std::map<std::string, std::vector<Route>, std::less<>> routes_;
};

// httprouter's CleanPath: "." and ".." elements resolved, repeated slashes
// merged, a leading "/" added, a trailing "/" kept.
std::string CleanPath(std::string_view p);

}  // namespace spedra::httpservice
