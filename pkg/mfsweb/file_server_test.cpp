/*
 * Drives ServeFile as a router would and checks status, header fields and body. Get builds a
 * request, runs it into a recorder and returns the outcome as an Answer. Most tests use a MemFS
 * filled by the fixture; the last fixture tests put a LayeredFileSystem over it, with a temporary
 * local folder on top. The closing test checks the Accept-Encoding parser on its own.
 */
#include "pkg/mfsweb/file_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/mfsweb/http_time.h"
#include "pkg/mfsweb/layered_fs.h"
#include "pkg/mfsweb/mem_fs.h"

namespace spedra::mfsweb {
namespace {

// One fixed time for the whole built-in tree, so the expected Last-Modified text can be written
// out literally: "Tue, 14 Nov 2023 22:13:20 GMT".
const auto kBuilt = std::chrono::system_clock::from_time_t(1700000000);

// Keeps the recorded status, header and body together after the recorder is gone.
struct Answer {
  int code;
  mhttp::Header header;
  std::string body;
};

// Each call uses a new request and recorder, so nothing carries over between cases. The name goes
// straight to ServeFile, as the route parameter would; the request's URL holds only the query,
// which is what redirects read.
Answer Get(const FileSystem& fs, std::string_view name,
           std::initializer_list<std::pair<const char*, std::string>> headers = {}, std::string method = "GET",
           std::string query = "") {
  mhttp::Request r;
  r.method = std::move(method);
  r.url.raw_query = std::move(query);
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  mhttp::ResponseRecorder w;
  ServeFile(w, r, fs, name);
  return Answer{w.Code(), w.SentHeader(), w.Body()};
}

// A built-in tree like the dashboard's: a page, scripts, an icon.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() {
    EXPECT_TRUE(mem_.MkdirAll("/static/js", kBuilt));
    EXPECT_TRUE(mem_.MkdirAll("/static/css", kBuilt));
    // The last argument is the gzip form. "GZ-PAGE" is a marker, not real gzip data, so a body
    // shows at once which form was sent.
    EXPECT_TRUE(mem_.WriteFile("/index.html", "<p>built-in</p>", kBuilt, "GZ-PAGE"));
    EXPECT_TRUE(mem_.WriteFile("/static/js/app.js", "export {};", kBuilt, "GZ-APP"));
    EXPECT_TRUE(mem_.WriteFile("/static/js/util.js", "export const u = 1;", kBuilt));
    EXPECT_TRUE(mem_.WriteFile("/static/css/app.css", "body{}", kBuilt));
    EXPECT_TRUE(mem_.WriteFile("/favicon.ico", "ICO", kBuilt));
    EXPECT_TRUE(mem_.WriteFile("/manifest.json", "{}", kBuilt));
    EXPECT_TRUE(mem_.WriteFile("/notes", "plain", kBuilt));
    std::string tmpl = (std::filesystem::temp_directory_path() / "mfsweb-serve-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    // Only the path is set; the folder does not exist until a test writes into it, which leaves
    // room to check serving without one.
    local_ = base_ + "/dashboard";
  }
  ~FileServerTest() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  static void Write(const std::string& path, const std::string& text) {
    // Creates the parent folders first, as ofstream does not.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  MemFS mem_;
  std::string base_;
  std::string local_;
};

TEST_F(FileServerTest, ServesFilesWithTypeDateAndEncoding) {
  struct Case {
    std::string name;
    std::string type;
    std::string plain;
  };
  // None of these files has a gzip form, so the body is the plain text and no Content-Encoding is
  // expected. "/notes" has no extension and shows the fallback type.
  const Case cases[] = {
      {"/static/js/util.js", "text/javascript; charset=utf-8", "export const u = 1;"},
      {"/static/css/app.css", "text/css; charset=utf-8", "body{}"},
      {"/favicon.ico", "image/x-icon", "ICO"},
      {"/manifest.json", "application/json", "{}"},
      {"/notes", "application/octet-stream", "plain"},
  };
  for (const Case& c : cases) {
    Answer a = Get(mem_, c.name);
    EXPECT_EQ(a.code, 200) << c.name;
    EXPECT_EQ(a.body, c.plain) << c.name;
    EXPECT_EQ(a.header.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(a.header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT") << c.name;
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.plain.size())) << c.name;
    EXPECT_EQ(a.header.Get("Content-Encoding"), "") << c.name;
  }

  // A file kept gzipped goes out as is to a client that takes gzip, and
  // decoded to one that does not.
  Answer gz = Get(mem_, "/static/js/app.js", {{"Accept-Encoding", "br, gzip;q=0.5"}});
  EXPECT_EQ(gz.code, 200);
  EXPECT_EQ(gz.body, "GZ-APP");
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  // The length of "GZ-APP" as sent, not of the decoded script.
  EXPECT_EQ(gz.header.Get("Content-Length"), "6");
  EXPECT_EQ(gz.header.Get("Vary"), "Accept-Encoding");
  // An empty value, other codings and an explicit q=0 all lead to the decoded form, yet Vary is
  // still there because the file has two forms.
  for (const char* ae : {"", "identity", "gzip;q=0", "br"}) {
    Answer plain = Get(mem_, "/static/js/app.js", {{"Accept-Encoding", ae}});
    EXPECT_EQ(plain.body, "export {};") << ae;
    EXPECT_EQ(plain.header.Get("Content-Encoding"), "") << ae;
    EXPECT_EQ(plain.header.Get("Vary"), "Accept-Encoding") << ae;
  }

  Answer head = Get(mem_, "/static/js/util.js", {}, "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the 19 bytes of "export const u = 1;" that GET would send, but no body.
  EXPECT_EQ(head.header.Get("Content-Length"), "19");
}

TEST_F(FileServerTest, FoldersIndexPagesAndRedirects) {
  Answer root = Get(mem_, "/");
  EXPECT_EQ(root.code, 200);
  EXPECT_EQ(root.body, "<p>built-in</p>");
  EXPECT_EQ(root.header.Get("Content-Type"), "text/html; charset=utf-8");
  // An empty name gets its leading "/" and is the root, with no redirect.
  EXPECT_EQ(Get(mem_, "").body, "<p>built-in</p>");

  Answer listing = Get(mem_, "/static/js/");
  EXPECT_EQ(listing.code, 200);
  EXPECT_EQ(listing.header.Get("Content-Type"), "text/html; charset=utf-8");
  // Matching both links as one string also pins their order and that nothing stands between them.
  EXPECT_NE(listing.body.find("<a href=\"app.js\">app.js</a>\n<a href=\"util.js\">util.js</a>"), std::string::npos)
      << listing.body;
  EXPECT_NE(Get(mem_, "/static/").body.find("<a href=\"css/\">css/</a>"), std::string::npos);

  struct Case {
    std::string name;
    std::string query;
    std::string location;
  };
  // The targets are relative, so they work under whatever prefix the route is mounted at. For
  // "/static/js" the target is "js/", with "?a=1" added when the request had that query.
  const Case cases[] = {
      {"/index.html", "", "./"},
      {"/static/js", "", "js/"},
      {"/static/js", "a=1", "js/?a=1"},
      {"/static/js/app.js/", "", "../app.js"},
  };
  for (const Case& c : cases) {
    Answer a = Get(mem_, c.name, {}, "GET", c.query);
    EXPECT_EQ(a.code, 301) << c.name;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.name;
  }
  Answer missing = Get(mem_, "/static/js/missing.js");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string at = FormatHTTPTime(kBuilt);
  const std::string before = FormatHTTPTime(kBuilt - std::chrono::seconds(1));
  const std::string after = FormatHTTPTime(kBuilt + std::chrono::hours(1));
  struct Case {
    std::string header;
    std::string value;
    int want;
  };
  // The file's time is `at`. An equal or later If-Modified-Since gives 304, one second earlier
  // gives 200, and an unreadable date is ignored. If-Unmodified-Since fails only for the earlier
  // date. A quoted tag cannot match, so the file is sent.
  const Case cases[] = {
      {"If-Modified-Since", at, 304},       {"If-Modified-Since", after, 304},
      {"If-Modified-Since", before, 200},   {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", before, 412}, {"If-Unmodified-Since", at, 200},
      {"If-None-Match", "*", 304},          {"If-None-Match", "\"abc\"", 200},
  };
  for (const Case& c : cases) {
    Answer a = Get(mem_, "/static/js/app.js", {{c.header.c_str(), c.value}});
    EXPECT_EQ(a.code, c.want) << c.header << ": " << c.value;
    if (c.want == 304) {
      EXPECT_EQ(a.body, "");
      // The preconditions answer before a content type is chosen, while Last-Modified is already
      // set by then.
      EXPECT_EQ(a.header.Get("Content-Type"), "");
      EXPECT_EQ(a.header.Get("Last-Modified"), at);
    }
  }
  // The folder's index page answers conditionally by its own time.
  EXPECT_EQ(Get(mem_, "/", {{"If-Modified-Since", at}}).code, 304);
}

TEST_F(FileServerTest, RefusesNamesThatCouldClimbOut) {
  // Names as the router hands them over: already percent-decoded, so
  // "..%2f" and "%2e%2e" arrive as "..".
  const std::string cases[] = {
      "/../secret", "/static/../../secret", "/static/js/../../../etc/passwd", "/..", std::string("/index.html\0x", 13),
  };
  // The 400 comes from the check of the name, before the file system is asked. The NUL case gives
  // its length, 11 + 1 + 1 = 13, to keep the part after the NUL.
  for (const std::string& name : cases) {
    Answer a = Get(mem_, name);
    EXPECT_EQ(a.code, 400) << name;
    EXPECT_EQ(a.body, "invalid URL path\n") << name;
  }
}

TEST_F(FileServerTest, LocalFilesOverrideAndFallBack) {
  // One LayeredFileSystem is kept for the whole test while files come and go, so the answers show
  // that it looks at the disk on each request.
  LayeredFileSystem fs(local_, &mem_);
  // No local folder at all: everything is built in.
  EXPECT_EQ(Get(fs, "/").body, "<p>built-in</p>");

  Write(local_ + "/index.html", "<p>local</p>");
  Answer page = Get(fs, "/");
  EXPECT_EQ(page.body, "<p>local</p>");
  EXPECT_EQ(page.header.Get("Content-Encoding"), "");
  EXPECT_EQ(Get(fs, "/static/js/app.js").body, "export {};");  // scripts still built in

  // A local folder shadows the listing, not the built-in files inside it.
  Write(local_ + "/static/js/extra.js", "x");
  Answer listing = Get(fs, "/static/js/");
  // The listing comes from the local folder alone: extra.js is in it and app.js is not, though
  // util.js, built in, still opens by name.
  EXPECT_NE(listing.body.find("extra.js"), std::string::npos);
  EXPECT_EQ(listing.body.find("app.js"), std::string::npos);
  EXPECT_EQ(Get(fs, "/static/js/util.js").body, "export const u = 1;");
  EXPECT_EQ(Get(fs, "/static/js/extra.js").body, "x");

  // Removing the local file brings the built-in one back at once.
  std::filesystem::remove(local_ + "/index.html");
  EXPECT_EQ(Get(fs, "/").body, "<p>built-in</p>");
  // A name that neither layer has is 404.
  EXPECT_EQ(Get(fs, "/nowhere.js").code, 404);
}

TEST_F(FileServerTest, LinksOutOfTheLocalFolderAreNeverServed) {
  Write(base_ + "/secret.txt", "top secret");
  Write(local_ + "/keep.txt", "kept");
  ASSERT_EQ(::symlink((base_ + "/secret.txt").c_str(), (local_ + "/leak.txt").c_str()), 0);
  // This link leads to the parent of the served folder, so "/up/secret.txt" tests a link in the
  // middle of a path and "/up/" the folder itself.
  ASSERT_EQ(::symlink(base_.c_str(), (local_ + "/up").c_str()), 0);
  // A link named like a built-in file falls back to the built-in one.
  ASSERT_EQ(::symlink((base_ + "/secret.txt").c_str(), (local_ + "/favicon.ico").c_str()), 0);
  LayeredFileSystem fs(local_, &mem_);
  EXPECT_EQ(Get(fs, "/keep.txt").body, "kept");
  for (const char* name : {"/leak.txt", "/up/secret.txt", "/up/"}) {
    Answer a = Get(fs, name);
    // 404 rather than 403: a refused local name falls through to mem_, which has no such name.
    EXPECT_EQ(a.code, 404) << name;
    EXPECT_EQ(a.body.find("top secret"), std::string::npos) << name;
  }
  EXPECT_EQ(Get(fs, "/favicon.ico").body, "ICO");
}

TEST(AcceptsGzipTest, ReadsCodingsAndQualities) {
  struct Case {
    std::string value;
    bool want;
  };
  // The coding is compared as a whole word and without regard to case, so "GZIP" passes and
  // "gzipper" does not. A quality above zero is enough even when another coding ranks higher, as
  // in "br;q=1, gzip;q=0.1".
  const Case cases[] = {
      {"gzip", true}, {"gzip, deflate, br", true},  {"GZIP", true},      {"x-gzip", true},
      {"*", true},    {"br;q=1, gzip;q=0.1", true}, {"gzip;q=0", false}, {"gzip; q=0.0", false},
      {"", false},    {"deflate, br", false},       {"identity", false}, {"gzipper", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace spedra::mfsweb
