/*
 * Exercises routing end to end: each request is parsed from a target string, served into a
 * recorder and compared by status, body and bound parameters. Handlers write their own name as the
 * body, which is how a test tells the route that ran. Registration failures, Allowed and CleanPath
 * are checked by direct calls.
 */
#include "pkg/mhttp/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/mhttp/response_writer.h"
#include "pkg/murl/url.h"

namespace spedra::mhttp {
namespace {

// What one request led to. For an unmatched request, route holds the text of the error answer, so
// check code first.
struct Served {
  int code = 0;
  std::string route;
  Params params;
};

Served Serve(const Router<>& router, const std::string& method, const std::string& target) {
  Request r;
  r.method = method;
  // Dereferenced without a check: targets given to Serve must parse.
  r.url = *murl::ParseRequestURI(target);
  r.url.scheme = "https";
  r.url.host = "h";
  ResponseRecorder rec;
  // Fresh for each request, so no binding carries over from an earlier one.
  RouteState st;
  router.ServeHTTP(rec, r, st);
  return Served{rec.Code(), rec.Body(), st.params};
}

Router<>::Handle Named(const std::string& name) {
  // Captures the name by value, since the handler is called long after the argument is gone.
  return [name](HTTPResponseWriter& w, Request&, RouteState&) { (void)w.Write(name); };
}

TEST(Router, ParametersAndCatchAllsBindTheirSegments) {
  Router<> router;
  ASSERT_TRUE(router.Add("PUT", "/agent-upload/:project_id/:md5/*original_url", Named("upload")));
  ASSERT_TRUE(router.Add("GET", "/api/projects/:project_id/cache/source/:md5", Named("source")));
  ASSERT_TRUE(router.Add("GET", "/dashboard/*filepath", Named("files")));

  Served up = Serve(router, "PUT", "/agent-upload/p1/abc/aHR0/cA");
  EXPECT_EQ(up.route, "upload");
  EXPECT_EQ(up.params.ByName("project_id"), "p1");
  EXPECT_EQ(up.params.ByName("md5"), "abc");
  EXPECT_EQ(up.params.ByName("original_url"), "/aHR0/cA");
  EXPECT_EQ(up.params.ByName("missing"), "");

  // The catch-all needs at least the slash, which is then its whole value.
  EXPECT_EQ(Serve(router, "GET", "/dashboard/").params.ByName("filepath"), "/");
  EXPECT_EQ(Serve(router, "GET", "/dashboard/static/js/a.js").params.ByName("filepath"), "/static/js/a.js");
  // Routing takes the decoded path.
  EXPECT_EQ(Serve(router, "GET", "/api/projects/p%20q/cache/source/x").params.ByName("project_id"), "p q");
  // A parameter never matches an empty segment.
  EXPECT_EQ(Serve(router, "GET", "/api/projects//cache/source/x").code, 404);
  EXPECT_EQ(Serve(router, "GET", "/api/projects/p/cache/source/").code, 404);
}

// For "dir%2Fsub%2Fname" the segment is cut while still escaped, then unescaped to "dir/sub/name".
// The plain route sees the decoded text, where the same kind of slash ends the segment.
TEST(Router, EscapedRoutesKeepEscapedSlashesInTheirSegment) {
  Router<> router;
  ASSERT_TRUE(router.Add("GET", "/dl/:project_id/:key/*link", Named("dl"), PathForm::kEscaped));
  ASSERT_TRUE(router.Add("GET", "/plain/:key/*rest", Named("plain")));
  struct Case {
    std::string target;
    int code;
    std::string key;
    std::string link;
  } cases[] = {
      {"/dl/p/abc/L", 200, "abc", "/L"},
      {"/dl/p/dir%2Fsub%2Fname/L", 200, "dir/sub/name", "/L"},
      {"/dl/p//L", 200, "", "/L"},  // an empty segment is a parameter too
      {"/dl/p/%61bc/L%2Bx", 200, "abc", "/L+x"},
      {"/dl/p/a%2Fb/x/y", 200, "a/b", "/x/y"},
      {"/plain/dir%2Fsub/L", 200, "dir", "/sub/L"},  // decoded routes split at every "/"
  };
  for (const auto& c : cases) {
    Served s = Serve(router, "GET", c.target);
    EXPECT_EQ(s.code, c.code) << c.target;
    if (c.code != 200) continue;
    EXPECT_EQ(s.params.ByName("key"), c.key) << c.target;
    // The two routes name their catch-all differently, so the handler's name picks which one to
    // look up.
    EXPECT_EQ(s.params.ByName(s.route == "dl" ? "link" : "rest"), c.link) << c.target;
  }
}

// Each refused call reaches a different check in AddPattern: duplicate, missing leading slash,
// catch-all before the end, unnamed parameter and empty method.
TEST(Router, MalformedOrDuplicateRoutesAreRefused) {
  Router<> router;
  ASSERT_TRUE(router.Add("GET", "/a/:id", Named("a")));
  EXPECT_FALSE(router.Add("GET", "/a/:id", Named("again")));
  EXPECT_FALSE(router.Add("GET", "no-slash", Named("x")));
  EXPECT_FALSE(router.Add("GET", "/b/*rest/more", Named("x")));
  EXPECT_FALSE(router.Add("GET", "/c/:", Named("x")));
  EXPECT_FALSE(router.Add("", "/d", Named("x")));
}

TEST(Router, AllowedForTheWholeServer) {
  Router<> router;
  ASSERT_TRUE(router.Add("POST", "/x", Named("x")));
  ASSERT_TRUE(router.Add("GET", "/y", Named("y")));
  EXPECT_EQ(router.Allowed("*", "OPTIONS"), "GET, OPTIONS, POST");
  // POST alone serves "/x" and is the method left out, so OPTIONS is not added either.
  EXPECT_EQ(router.Allowed("/x", "POST"), "");
  EXPECT_EQ(router.Allowed("/x", "PUT"), "OPTIONS, POST");
}

// In "/a/b/..", the last element drops "b" and also marks a directory, giving "/a/". In
// "/a/b/../../.." nothing remains, so the result is "/" with no second slash.
TEST(Router, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},         {"abc", "/abc"},        {"//a//b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},      {"/../a", "/a"},
      {"/a/b/..", "/a/"}, {"/a/.", "/a/"},    {"/a/b/../../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace spedra::mhttp
