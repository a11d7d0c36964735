/*
 * Runs DirFS against a real temporary tree, where the kernel itself resolves the links and
 * enforces the permission bits. The fixture builds a served folder with a few files and, beside
 * it, files that must stay out of reach. Each test adds the links or special files it needs, opens
 * names through a DirFS, and compares the content or the sentinel inside the error. Results are
 * asserted before they are dereferenced, so a failed open ends the test instead of crashing it.
 */
#include "pkg/mfsweb/dir_fs.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace spedra::mfsweb {
namespace {

class DirFSTest : public ::testing::Test {
 protected:
  DirFSTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mfsweb-XXXXXX").string();
    // mkdtemp overwrites the X's of tmpl in place, so it needs a writable string; the unique
    // folder it makes keeps parallel runs apart.
    base_ = ::mkdtemp(tmpl.data());
    root_ = base_ + "/served";
    std::filesystem::create_directories(root_ + "/static/js");
    Write(root_ + "/index.html", "local page");
    Write(root_ + "/static/js/app.js", "js");
    Write(base_ + "/secret.txt", "outside");
    std::filesystem::create_directories(base_ + "/elsewhere");
    Write(base_ + "/elsewhere/x.txt", "outside too");
  }
  ~DirFSTest() override {
    std::error_code ec;
    // Gives the mode-0 file of the special-files test its bits back. In the other tests the file
    // is missing, and the error_code overload makes that harmless; a destructor must not throw.
    std::filesystem::permissions(root_ + "/locked.txt", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(base_, ec);
  }

  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before a test opens it.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // Reads until a 0-byte read. A failed read is reported and also ends the loop, so a broken File
  // cannot make the test spin.
  static std::string Read(File& f) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = f.Read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  std::string base_;
  std::string root_;
};

TEST_F(DirFSTest, OpensFilesAndFoldersInside) {
  DirFS fs(root_);
  auto page = fs.Open("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)->Stat().name, "index.html");
  EXPECT_FALSE((*page)->Stat().is_dir);
  EXPECT_EQ((*page)->Stat().size, 10);
  EXPECT_EQ(Read(**page), "local page");

  auto root = fs.Open("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->Stat().is_dir);
  auto entries = (*root)->ReadDir();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "index.html");
  EXPECT_EQ((*entries)[1].name, "static");
  EXPECT_TRUE((*entries)[1].is_dir);
  // A folder opens as a File, but its bytes cannot be read, not even zero of them.
  EXPECT_FALSE((*root)->Read(std::span<char>()));

  // A name without a leading "/" and with "//" and "/./" in it reaches the same file as
  // "/static/js/app.js".
  auto js = fs.Open("static//js/./app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(Read(**js), "js");
}

TEST_F(DirFSTest, RefusesEverythingThatLeavesTheFolder) {
  ASSERT_EQ(::symlink((base_ + "/secret.txt").c_str(), (root_ + "/link-out.txt").c_str()), 0);
  // A relative link target is resolved from the folder that holds the link, so "../elsewhere"
  // under root_ means base_ + "/elsewhere".
  ASSERT_EQ(::symlink("../elsewhere", (root_ + "/dir-out").c_str()), 0);
  ASSERT_EQ(::symlink("/", (root_ + "/slash").c_str()), 0);
  DirFS fs(root_);
  struct Case {
    std::string name;
    const merrors::Sentinel* want;
  };
  // Two kinds of refusal: ".." and NUL fail on the spelling of the name, links fail on where they
  // lead. The NUL case passes its length, 11 + 1 + 4 = 16, because a plain literal would end at
  // the NUL and name the real index.html.
  const Case cases[] = {
      {"/../secret.txt", &ErrInvalidName},           {"../secret.txt", &ErrInvalidName},
      {"/static/../../secret.txt", &ErrInvalidName}, {std::string("/index.html\0.png", 16), &ErrInvalidName},
      {"/link-out.txt", &merrors::ErrPermission},    {"/dir-out/x.txt", &merrors::ErrPermission},
      {"/dir-out", &merrors::ErrPermission},         {"/slash/etc/passwd", &merrors::ErrPermission},
      {"/missing.txt", &merrors::ErrNotExist},
  };
  for (const Case& c : cases) {
    auto f = fs.Open(c.name);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(merrors::Is(f.error(), *c.want)) << c.name << ": " << f.error().Message();
  }
}

TEST_F(DirFSTest, FollowsLinksThatStayInside) {
  ASSERT_EQ(::symlink("index.html", (root_ + "/alias.html").c_str()), 0);
  ASSERT_EQ(::symlink("static/js", (root_ + "/scripts").c_str()), 0);
  DirFS fs(root_);
  auto alias = fs.Open("/alias.html");
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(Read(**alias), "local page");
  auto js = fs.Open("/scripts/app.js");
  ASSERT_TRUE(js) << js.error().Message();
  EXPECT_EQ(Read(**js), "js");
}

TEST_F(DirFSTest, TheFolderItselfMayBeALink) {
  // The link sits outside the served folder and is the root itself, so the check for staying
  // inside has to compare with the folder's resolved path, not with the string given to DirFS.
  const std::string link = base_ + "/served-link";
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  DirFS fs(link);
  auto page = fs.Open("/index.html");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Read(**page), "local page");
}

TEST_F(DirFSTest, SpecialFilesAndUnreadableFilesAreRefusedWithoutBlocking) {
  // With no writer on the FIFO, a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  DirFS fs(root_);
  auto pipe = fs.Open("/pipe");
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(merrors::Is(pipe.error(), merrors::ErrPermission));
  if (::geteuid() != 0) {  // root reads whatever the bits say
    Write(root_ + "/locked.txt", "x");
    ASSERT_EQ(::chmod((root_ + "/locked.txt").c_str(), 0), 0);
    auto locked = fs.Open("/locked.txt");
    ASSERT_FALSE(locked);
    EXPECT_TRUE(merrors::Is(locked.error(), merrors::ErrPermission));
  }
}

// Even "/" must fail, so an absent folder is never taken for an empty one.
TEST_F(DirFSTest, MissingOrEmptyRootServesNothing) {
  for (const std::string& root : {std::string(), base_ + "/no-such-folder"}) {
    DirFS fs(root);
    for (const char* name : {"/", "/index.html"}) {
      auto f = fs.Open(name);
      ASSERT_FALSE(f) << root << name;
      EXPECT_TRUE(merrors::Is(f.error(), merrors::ErrNotExist)) << root << name;
    }
  }
}

}  // namespace
}  // namespace spedra::mfsweb
