/*
 * Checks the small helpers the file server relies on: cleaning of names, content types by
 * extension, and HTTP dates. Each test runs a table of inputs and prints the input when a case
 * fails.
 */
#include "pkg/mfsweb/file_system.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/mfsweb/content_type.h"
#include "pkg/mfsweb/http_time.h"

namespace spedra::mfsweb {
namespace {

TEST(RootedNameTest, RootsAndCleans) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"index.html", "/index.html"},
      {"/static/js/", "/static/js"},
      {"//static///js/./main.js", "/static/js/main.js"},
      {"/./", "/"},
      {"/a..b/c", "/a..b/c"},  // dots inside a name are a name
      {"/...", "/..."},
  };
  for (const Case& c : cases) {
    auto got = RootedName(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RootedNameTest, RefusesWhatCouldClimbOut) {
  // The explicit lengths keep the NUL inside the string; without the 4, "/a\0b" would be just
  // "/a", a valid name.
  const std::string cases[] = {
      "..", "/..", "/../etc/passwd", "/static/../../x", "/a/..", std::string("/a\0b", 4), std::string("\0", 1)};
  for (const std::string& c : cases) {
    auto got = RootedName(c);
    ASSERT_FALSE(got) << c;
    EXPECT_TRUE(merrors::Is(got.error(), ErrInvalidName)) << c;
  }
}

TEST(ContentTypeTest, ByExtension) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Case is ignored and only the last extension counts, so "main.js.map" is JSON. A dot in a
  // folder's name is not an extension. An empty result means unknown, which the server sends as
  // application/octet-stream.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"/static/js/main.js", "text/javascript; charset=utf-8"},
      {"APP.JS", "text/javascript; charset=utf-8"},
      {"main.css", "text/css; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"main.js.map", "application/json"},
      {"favicon.ico", "image/x-icon"},
      {"apple-touch-icon-72x72.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"LICENSE.txt", "text/plain; charset=utf-8"},
      {"README", ""},
      {"archive.tar.zst", ""},
      {"dir.js/README", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.want) << c.name;
}

TEST(HTTPTimeTest, FormatsAndParsesTheThreeForms) {
  // The extra 600 ms must be cut off, not rounded: the text ends in :37, not :38.
  const auto t = std::chrono::system_clock::from_time_t(784111777) + std::chrono::milliseconds(600);
  EXPECT_EQ(FormatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  const auto whole = std::chrono::system_clock::from_time_t(784111777);
  // All three forms name the same second; the two-digit year 94 is read as 1994.
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = ParseHTTPTime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, whole) << text;
  }
  // The whole text has to match, so a valid date with something after it is refused.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(ParseHTTPTime(text)) << text;
  }
}

}  // namespace
}  // namespace spedra::mfsweb
