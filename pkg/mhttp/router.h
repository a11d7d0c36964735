// Router: method-and-path route matching for HTTP servers, with the rules
// editors and the dashboard rely on.
//
//   Router<> router;      // or Router<State> for a state of one's own
//   (void)router.Add("GET", "/api/projects/:project_id/cache/source/:md5", handle);
//   (void)router.Add("GET", "/dashboard/*filepath", files);
//   RouteState state;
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
// The handlers get the state the caller passes to ServeHTTP: any type with
// a `Params params` member, so that a server keeps what it tracks per
// request beside the bound parameters.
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
#include "pkg/mhttp/answers.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/response_writer.h"

namespace spedra::mhttp {

struct Param {
  std::string key;
  std::string value;
};

struct Params {
  std::vector<Param> items;
  // The value bound to `name`, or "".
  std::string ByName(std::string_view name) const;
};

// The state of a router whose handlers need nothing beyond the parameters.
struct RouteState {
  Params params;
};

// Which form of the path a route is matched against.
enum class PathForm {
  kDecoded,
  // The path as escaped on the wire, for routes whose parameters carry
  // text of their own: an escaped "/" ("%2F") stays inside its segment, a
  // parameter may be an empty segment, and each bound value is unescaped.
  kEscaped,
};

// The matching, apart from the handlers (see Router).
class RouteMatcher {
 public:
  // The methods with a route for `path` other than `method` and OPTIONS,
  // then OPTIONS, sorted and joined by ", "; "" when there is none. The
  // path "*" stands for the whole server.
  std::string Allowed(std::string_view path, std::string_view method) const;

  bool redirect_trailing_slash = true;
  bool redirect_fixed_path = true;
  bool handle_method_not_allowed = true;
  bool handle_options = true;

 protected:
  RouteMatcher() = default;
  ~RouteMatcher() = default;
  RouteMatcher(const RouteMatcher&) = default;
  RouteMatcher& operator=(const RouteMatcher&) = default;

  // What a request comes to.
  struct Resolution {
    enum class Kind {
      kRoute,             // the route numbered `route` (its parameters bound)
      kRedirected,        // answered with a redirect to the registered form
      kOptions,           // an OPTIONS request for a served path; "Allow" is set
      kMethodNotAllowed,  // the path is served under other methods; "Allow" is set
      kNotFound,
    } kind = Kind::kNotFound;
    size_t route = 0;
  };

  // Registers the pattern as route number `route`. Fails for a malformed
  // pattern or a second route of the same method and pattern.
  merrors::Status AddPattern(std::string_view method, std::string_view pattern, size_t route, PathForm form);
  Resolution Resolve(HTTPResponseWriter& w, Request& r, Params* params) const;

 private:
  struct Segment {
    enum class Kind { kStatic, kParam, kCatchAll } kind;
    std::string text;  // the static text, or the parameter's name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    size_t id = 0;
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

template <typename State = RouteState>
class Router : public RouteMatcher {
 public:
  using Handle = std::function<void(HTTPResponseWriter& w, Request& r, State& state)>;

  // Registers a route. Fails for a malformed pattern or a second route of
  // the same method and pattern.
  merrors::Status Add(std::string_view method, std::string_view pattern, Handle handle,
                      PathForm form = PathForm::kDecoded) {
    if (auto st = AddPattern(method, pattern, handles_.size(), form); !st) return st;
    handles_.push_back(std::move(handle));
    return {};
  }

  void ServeHTTP(HTTPResponseWriter& w, Request& r, State& state) const {
    const Resolution found = Resolve(w, r, &state.params);
    switch (found.kind) {
      case Resolution::Kind::kRoute:
        handles_[found.route](w, r, state);
        return;
      case Resolution::Kind::kRedirected:
        return;
      case Resolution::Kind::kOptions:
        if (global_options) global_options(w, r, state);
        return;
      case Resolution::Kind::kMethodNotAllowed:
        if (method_not_allowed) {
          method_not_allowed(w, r, state);
        } else {
          Error(w, "Method Not Allowed", 405);
        }
        return;
      case Resolution::Kind::kNotFound:
        if (not_found) {
          not_found(w, r, state);
        } else {
          NotFound(w);
        }
        return;
    }
  }

  Handle global_options;      // null: the answer carries only "Allow"
  Handle not_found;           // null: 404 "404 page not found"
  Handle method_not_allowed;  // null: 405 "Method Not Allowed"

 private:
  std::vector<Handle> handles_;  // by route number
};

// httprouter's CleanPath: "." and ".." elements resolved, repeated slashes
// merged, a leading "/" added, a trailing "/" kept.
std::string CleanPath(std::string_view p);

}  // namespace spedra::mhttp
