/*
 * Sends requests for paths under /dashboard to a complete service and compares the answers with
 * the files built into the binary. The service is built before any test writes to the override
 * folder, so a replaced file in an answer also shows that the folder is looked up at request time.
 * BuiltIn supplies the expected text, Write fills the folder and Get runs a request. Besides plain
 * serving, the tests cover redirects, conditional requests and paths that try to leave the folder.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dashboardembed/embed.h"
#include "internal/httpservice/service.h"
#include "internal/httpservice/service_fixture.h"

namespace spedra::httpservice {
namespace {

using testing::Answer;
using testing::ServiceFixture;

std::string BuiltIn(const std::string& name) {
  auto f = dashboardembed::FS().Open(name);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(f) << name;
  if (!f) return "";
  std::string out;
  char buf[8192];
  for (;;) {
    // A read error ends the loop just as the end of the file does, and what was read so far is
    // returned.
    auto n = (*f)->Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class DashboardFilesTest : public ::testing::Test, public ServiceFixture {
 protected:
  // ServiceFixture is a base class, so `dir` and Build are ready before these members are
  // initialised.
  DashboardFilesTest() : svc(Build(Config{})), local(dir.path() + "/dashboard") {}

  Answer Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do(*svc, "GET", target, headers);
  }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // the next request sees it whole.
    std::ofstream(path) << text;
  }

  std::shared_ptr<Standard> svc;
  const std::string local;
};

TEST_F(DashboardFilesTest, ServesTheBuiltInAppWithItsTypes) {
  Answer page = Get("/dashboard/");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body, BuiltIn("/index.html"));
  // The page names its script relative to itself. From /dashboard/ that gives
  // /dashboard/static/js/app.js; from /dashboard it would give /static/js/app.js, which is why the
  // bare form has to redirect.
  EXPECT_NE(page.body.find("./static/js/app.js"), std::string::npos);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page.header.Get("Last-Modified").empty());

  struct Case {
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"/static/js/app.js", "text/javascript; charset=utf-8"},
      {"/static/css/main.css", "text/css; charset=utf-8"},
      {"/manifest.json", "application/json"},
      {"/favicon.ico", "image/x-icon"},
      {"/appicon-orvane.png", "image/png"},
  };
  for (const Case& c : cases) {
    Answer a = Get("/dashboard" + c.path);
    EXPECT_EQ(a.code, 200) << c.path;
    EXPECT_EQ(a.header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(a.body, BuiltIn(c.path)) << c.path;
  }

  Answer gz = Get("/dashboard/static/js/app.js", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  auto plain = dashboardembed::Gunzip(gz.body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, BuiltIn("/static/js/app.js"));

  // This folder has no index.html, so the answer is a listing of links.
  Answer listing = Get("/dashboard/static/js/");
  EXPECT_EQ(listing.code, 200);
  EXPECT_NE(listing.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos) << listing.body;
  EXPECT_EQ(Get("/dashboard/no-such-file.js").code, 404);
}

TEST_F(DashboardFilesTest, RedirectsToTheFolderForm) {
  Answer bare = Get("/dashboard");
  EXPECT_EQ(bare.code, 301);
  EXPECT_EQ(bare.header.Get("Location"), "https://agent.test:8443/dashboard/");
  Answer index = Get("/dashboard/index.html");
  EXPECT_EQ(index.code, 301);
  EXPECT_EQ(index.header.Get("Location"), "./");
}

TEST_F(DashboardFilesTest, NotModifiedSinceLastModified) {
  const std::string stamp = Get("/dashboard/static/css/main.css").header.Get("Last-Modified");
  ASSERT_FALSE(stamp.empty());
  Answer again = Get("/dashboard/static/css/main.css", {{"If-Modified-Since", stamp}});
  EXPECT_EQ(again.code, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Get("/dashboard/static/css/main.css", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).code, 200);
}

TEST_F(DashboardFilesTest, OverrideFolderComesFirstOnEveryRequest) {
  Write(local + "/index.html", "<p>replaced</p>");
  EXPECT_EQ(Get("/dashboard/").body, "<p>replaced</p>");
  // The fallback works file by file: an override folder holding just index.html leaves the script
  // built in.
  EXPECT_EQ(Get("/dashboard/static/js/app.js").body, BuiltIn("/static/js/app.js"));
  Write(local + "/static/js/app.js", "export const replaced = true;");
  EXPECT_EQ(Get("/dashboard/static/js/app.js").body, "export const replaced = true;");
  EXPECT_EQ(Get("/dashboard/static/css/main.css").body, BuiltIn("/static/css/main.css"));

  std::filesystem::remove(local + "/index.html");
  EXPECT_EQ(Get("/dashboard/").body, BuiltIn("/index.html"));
}

TEST_F(DashboardFilesTest, NothingOutsideTheOverrideFolderIsServed) {
  Write(dir.path() + "/secret.txt", "persist secret");
  Write(local + "/ok.txt", "fine");
  // Two links lead out of the folder, one to a file and one to the whole persist directory, so
  // that paths without any ".." are tried as well.
  ASSERT_EQ(::symlink((dir.path() + "/secret.txt").c_str(), (local + "/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (local + "/up").c_str()), 0);
  // Shows that the override folder is in use; otherwise the refusals below would prove nothing.
  EXPECT_EQ(Get("/dashboard/ok.txt").body, "fine");

  const std::string targets[] = {
      "/dashboard/..%2fsecret.txt",
      "/dashboard/..%2F..%2Fetc%2Fpasswd",
      "/dashboard/%2e%2e/secret.txt",
      "/dashboard/%2E%2E%2fsecret.txt",
      "/dashboard/static/..%2f..%2fsecret.txt",
      "/dashboard/ok.txt%00.png",
      "/dashboard/leak.txt",
      "/dashboard/up/secret.txt",
      "/dashboard/up/",
      "/dashboard/../secret.txt",
  };
  for (const std::string& t : targets) {
    Answer a = Get(t);
    // The refusal code differs by target, so here it just must not be 200; the exact codes follow
    // below.
    EXPECT_NE(a.code, 200) << t;
    EXPECT_EQ(a.body.find("persist secret"), std::string::npos) << t;
    EXPECT_EQ(a.body.find("root:"), std::string::npos) << t;
  }
  // Encoded ".." and NUL reach the file server decoded and are refused
  // there as they stand.
  for (const char* t : {"/dashboard/..%2fsecret.txt", "/dashboard/%2e%2e/secret.txt", "/dashboard/ok.txt%00.png"}) {
    EXPECT_EQ(Get(t).code, 400) << t;
  }
  EXPECT_EQ(Get("/dashboard/leak.txt").code, 404);
}

}  // namespace
}  // namespace spedra::httpservice
