/*
 * Checks the URL parser, printer and escapers against tables of literal inputs and expected texts.
 * Most tests parse an input and then compare the split fields, the text written back or the full
 * error message. Because whole messages are compared, a change in wording, or in which check fires
 * first, shows up as a failure. HostnameAndPort and part of WritesBack fill a URL by hand instead,
 * as the methods they test read nothing but its fields.
 */
#include <gtest/gtest.h>

#include "pkg/murl/url.h"

namespace spedra::murl {
namespace {

// The expected request_uri shows what the decoded path alone cannot: "/a%2Fb" decodes to "/a/b",
// yet the request line must still carry "/a%2Fb". An empty path becomes "/", and an opaque URL
// yields its opaque text.
TEST(URLTest, ParsesComponents) {
  struct {
    const char* in;
    const char* scheme;
    const char* user;  // nullptr: no user information
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    const char* opaque;
    const char* request_uri;
  } cases[] = {
      {"https://example.invalid:8443/a/b?x=1&y=2", "https", nullptr, "example.invalid:8443", "/a/b", "x=1&y=2", "", "",
       "/a/b?x=1&y=2"},
      {"HTTP://h/", "http", nullptr, "h", "/", "", "", "", "/"},
      {"http://h", "http", nullptr, "h", "", "", "", "", "/"},
      {"http://h/a%20b", "http", nullptr, "h", "/a b", "", "", "", "/a%20b"},
      {"http://h/a%2Fb", "http", nullptr, "h", "/a/b", "", "", "", "/a%2Fb"},
      {"/relative/path?q", "", nullptr, "", "/relative/path", "q", "", "", "/relative/path?q"},
      {"/api/v1/x", "", nullptr, "", "/api/v1/x", "", "", "", "/api/v1/x"},
      {"http://[::1]:80/x", "http", nullptr, "[::1]:80", "/x", "", "", "", "/x"},
      {"http://u:p@h/x", "http", "u:p", "h", "/x", "", "", "", "/x"},
      // The scheme is lower-cased, the host is not; user information is kept as written.
      {"HTTPS://user:pw@Host.example:8443/a%20b/c?x=1&y#frag", "https", "user:pw", "Host.example:8443", "/a b/c",
       "x=1&y", "frag", "", "/a%20b/c?x=1&y"},
      {"mailto:someone@example.invalid", "mailto", nullptr, "", "", "", "", "someone@example.invalid",
       "someone@example.invalid"},
      {"a:b/c:d", "a", nullptr, "", "", "", "", "b/c:d", "b/c:d"},
      {"http://h/x?", "http", nullptr, "h", "/x", "", "", "", "/x?"},
      {"*", "", nullptr, "", "*", "", "", "", "*"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    // ASSERT rather than EXPECT, because the checks below dereference u; a row that does not parse
    // therefore ends the test, and later rows are not run.
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->has_user, c.user != nullptr) << c.in;
    EXPECT_EQ(u->user, c.user == nullptr ? "" : c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
  }
}

// "a:b:80" splits at its last colon into "a:b" and "80". In "[::1]" the text after the last colon
// is "1]", which is no port, so nothing is cut off and just the brackets go. A bare trailing colon
// is dropped and gives an empty port.
TEST(URLTest, HostnameAndPort) {
  struct {
    const char* host;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"example.invalid:8443", "example.invalid", "8443"},
      {"Host.example:8443", "Host.example", "8443"},
      {"h", "h", ""},
      {"[::1]:99", "::1", "99"},
      {"[::1]", "::1", ""},
      {"[::1]:", "::1", ""},
      {"a:b:80", "a:b", "80"},
      {"h:", "h", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

// Writing back need not reproduce the input. The scheme comes out in lower case and a literal
// space as "%20", while a lone trailing "?" and an escaped slash survive because the parser
// remembers them in force_query and raw_path.
TEST(URLTest, WritesBack) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://example.invalid:8443/a%2Fb/c%20d?x=1#frag", "https://example.invalid:8443/a%2Fb/c%20d?x=1#frag"},
      {"https://core.invalid/v1/core", "https://core.invalid/v1/core"},
      {"HTTP://u:p@h/a%20b?", "http://u:p@h/a%20b?"},
      {"http://h/a b", "http://h/a%20b"},
      {"mailto:someone@example.invalid", "mailto:someone@example.invalid"},
      {"/x#a b", "/x#a%20b"},
      {"http://h", "http://h"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.want) << c.in;
  }

  // A relative path whose first segment holds a colon must not read back as a scheme.
  URL rel;
  // With neither scheme, host nor user set, nothing has been written before the path, which is the
  // condition for adding "./".
  rel.path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
  auto again = ParseURL(rel.String());
  ASSERT_TRUE(again);
  // The parser does not resolve dot segments, so the added "./" stays in the path and the value
  // read back differs from rel.path.
  EXPECT_EQ(again->path, "./a:b/c");
}

// "/a%2Fb/c%20d" decodes to "/a/b/c d", which the path escaper would write as "/a/b/c%20d". That
// differs from the input, so the written form is kept. "/a%20b" is reproduced exactly, and
// raw_path stays empty.
TEST(URLTest, RawPathKeptOnlyWhenItDiffersFromStandardEscaping) {
  auto kept = ParseURL("http://h/a%2Fb/c%20d");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->raw_path, "/a%2Fb/c%20d");
  EXPECT_EQ(kept->EscapedPath(), "/a%2Fb/c%20d");
  auto plain = ParseURL("http://h/a%20b");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->raw_path, "");
  // A stale raw path (the path was changed after parsing) is not used.
  kept->path = "/other";
  // raw_path still decodes to "/a/b/c d", which no longer equals path, so path is escaped instead.
  // Code that changes path need not clear raw_path.
  EXPECT_EQ(kept->EscapedPath(), "/other");
  EXPECT_EQ(kept->String(), "http://h/other");
}

// Which reserved characters user information, hosts and paths may carry
// as written.
TEST(URLTest, ReservedCharactersByPart) {
  // The "@" in the path plays no part in finding the user information, since the authority ends at
  // the first slash. "%41" must stay undecoded in user.
  auto u = ParseURL("http://u-._~!$&'()*+,;=:%41@h!$&'()*+,;=/a[b]@!$c");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->user, "u-._~!$&'()*+,;=:%41");
  EXPECT_EQ(u->host, "h!$&'()*+,;=");
  // Brackets, "@" and sub-delimiters are valid in a written path...
  EXPECT_EQ(u->EscapedPath(), "/a[b]@!$c");
  // ...a double quote is not, so the path is escaped afresh.
  auto quoted = ParseURL("http://h/a\"b");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->EscapedPath(), "/a%22b");
  // Brackets belong to hosts, not to user information.
  auto bracket = ParseURL("http://u[@h/");
  // User information is checked before the host is parsed, so this is the error reported.
  ASSERT_FALSE(bracket);
  EXPECT_EQ(bracket.error().Message(), "parse \"http://u[@h/\": net/url: invalid userinfo");
}

// Each row pins one check. "1a:b" cannot have a scheme because it starts with a digit, so it fails
// later as a relative path with a colon in its first segment. "%4" is quoted with two characters,
// as no third one exists.
TEST(URLTest, Errors) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://h/\x7f", "parse \"http://h/\\x7f\": net/url: invalid control character in URL"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://u<@h/", "parse \"http://u<@h/\": net/url: invalid userinfo"},
      {"/x#%zz", "parse \"/x#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.want) << c.in;
  }
}

// A request target has no fragment, so "#" stays in the path, and it must be "*", start with a
// slash or carry a scheme.
TEST(URLTest, ParseRequestURI) {
  struct {
    const char* in;
    const char* want_path;  // nullptr: an error
    const char* want_error;
  } cases[] = {
      {"/cache/a%20b?X=1", "/cache/a b", nullptr},
      {"http://h/x", "/x", nullptr},
      {"/x#not-a-fragment", "/x#not-a-fragment", nullptr},
      {"*", "*", nullptr},
      {"", nullptr, "parse \"\": empty url"},
      {"relative/x", nullptr, "parse \"relative/x\": invalid URI for request"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    // want_error is set just in the rows whose want_path is null, so such a row must be finished
    // here, before want_path is compared.
    if (c.want_path == nullptr) {
      ASSERT_FALSE(u) << c.in;
      EXPECT_EQ(u.error().Message(), c.want_error) << c.in;
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->path, c.want_path) << c.in;
  }
  // "//x" is a path in a request line, not an authority.
  auto slashes = ParseRequestURI("//x/y");
  ASSERT_TRUE(slashes);
  // ParseURL would read the same text as host "x" and path "/y".
  EXPECT_EQ(slashes->host, "");
  EXPECT_EQ(slashes->path, "//x/y");
}

// The two escapers differ on a space ("%20" against "+") and on "/", "&" and "=", which a path
// keeps. The two-byte "\xc3\xa9" becomes two escapes because escaping works on bytes.
TEST(EscapeTest, PathAndQuery) {
  struct {
    const char* in;
    const char* path;
    const char* query;
  } cases[] = {
      {"a b", "a%20b", "a+b"},  {"/a/b", "/a/b", "%2Fa%2Fb"},     {"x?y=1&z", "x%3Fy=1&z", "x%3Fy%3D1%26z"},
      {"~-_.", "~-_.", "~-_."}, {"\xc3\xa9", "%C3%A9", "%C3%A9"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    // Each escaped form must decode to exactly the input with its matching decoder.
    auto back = QueryUnescape(c.query);
    ASSERT_TRUE(back) << c.query;
    EXPECT_EQ(*back, c.in);
    auto path_back = PathUnescape(c.path);
    ASSERT_TRUE(path_back) << c.path;
    EXPECT_EQ(*path_back, c.in);
  }
  EXPECT_EQ(QueryUnescape("a%2").error().Message(), "invalid URL escape \"%2\"");
  // A decoded "%2B" is not looked at again, so it stays a plus while the written "+" becomes a
  // space.
  EXPECT_EQ(*QueryUnescape("a+b%2B"), "a b+");
  EXPECT_EQ(*PathUnescape("a+b%2F%2B"), "a+b/+");
  EXPECT_FALSE(PathUnescape("a%zz"));
}

}  // namespace
}  // namespace spedra::murl
