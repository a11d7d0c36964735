/*
 * Checks the in-memory tree through its public methods: building and listing folders, replacing a
 * file while it is open, and the errors for names that cannot be opened or written. Two helpers
 * drain a file and flatten a listing, so that the tests can compare plain strings. Each test fills
 * a tree of its own.
 */
#include "pkg/mfsweb/mem_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spedra::mfsweb {
namespace {

const auto kT = std::chrono::system_clock::from_time_t(1700000000);

// Reads until a read returns 0. A failed read is recorded and also ends the loop, so a broken file
// cannot hang the test.
std::string ReadAllOf(File& f) {
  std::string out;
  char buf[3];  // small, so reads take several turns
  for (;;) {
    auto n = f.Read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::vector<std::string> Names(File& dir) {
  auto entries = dir.ReadDir();
  EXPECT_TRUE(entries);
  std::vector<std::string> out;
  if (entries) {
    // Marks folders with a slash, so one comparison checks both name and kind.
    for (const FileInfo& e : *entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  }
  return out;
}

TEST(MemFSTest, FoldersFilesAndListings) {
  MemFS fs;
  ASSERT_TRUE(fs.MkdirAll("/static/js", kT));
  // No leading slash here: the name must end up under the same "/static" as the line above.
  ASSERT_TRUE(fs.MkdirAll("static/css", kT));
  ASSERT_TRUE(fs.WriteFile("/index.html", "<html>", kT));
  ASSERT_TRUE(fs.WriteFile("/static/js/b.js", "b", kT));
  ASSERT_TRUE(fs.WriteFile("/static/js/a.js", "alpha", kT, "GZ"));

  auto root = fs.Open("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->Stat().is_dir);
  // Only direct children count: "/static/js" must not show up, and the order is that of the sorted
  // paths.
  EXPECT_EQ(Names(**root), (std::vector<std::string>{"index.html", "static/"}));
  auto js = fs.Open("/static/js/");
  ASSERT_TRUE(js);
  EXPECT_EQ(Names(**js), (std::vector<std::string>{"a.js", "b.js"}));
  auto stat = fs.Open("static");
  ASSERT_TRUE(stat);
  EXPECT_EQ(Names(**stat), (std::vector<std::string>{"css/", "js/"}));

  auto a = fs.Open("/static/js/a.js");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Stat().name, "a.js");
  // The size is that of the plain content, 5 for "alpha", not of the gzip form.
  EXPECT_EQ((*a)->Stat().size, 5);
  EXPECT_EQ((*a)->Stat().mod_time, kT);
  EXPECT_EQ(ReadAllOf(**a), "alpha");
  ASSERT_TRUE((*a)->Gzipped());
  EXPECT_EQ(*(*a)->Gzipped(), "GZ");
  EXPECT_FALSE((*a)->ReadDir());
  auto b = fs.Open("/static/js/b.js");
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->Gzipped());
  // Even a read of no bytes must fail on a folder.
  EXPECT_FALSE((*root)->Read(std::span<char>()));
}

TEST(MemFSTest, WritingAgainReplacesAndOpenFilesKeepTheirBytes) {
  MemFS fs;
  ASSERT_TRUE(fs.WriteFile("/a.txt", "first", kT));
  auto before = fs.Open("/a.txt");
  ASSERT_TRUE(before);
  ASSERT_TRUE(fs.WriteFile("/a.txt", "2nd", kT + std::chrono::seconds(1)));
  auto after = fs.Open("/a.txt");
  ASSERT_TRUE(after);
  // The first file was opened before the replacement, so it must still give the old bytes.
  EXPECT_EQ(ReadAllOf(**before), "first");
  EXPECT_EQ(ReadAllOf(**after), "2nd");
  EXPECT_EQ((*after)->Stat().size, 3);
}

TEST(MemFSTest, Failures) {
  MemFS fs;
  ASSERT_TRUE(fs.WriteFile("/file", "x", kT));
  auto missing = fs.Open("/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(merrors::Is(missing.error(), merrors::ErrNotExist));
  // WriteFile creates no parents, so this needs an earlier MkdirAll to succeed.
  auto no_parent = fs.WriteFile("/no/such/dir.txt", "x", kT);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(merrors::Is(no_parent.error(), merrors::ErrNotExist));
  EXPECT_FALSE(fs.WriteFile("/file/child", "x", kT));  // a file is no folder
  EXPECT_FALSE(fs.MkdirAll("/file/sub", kT));
  EXPECT_FALSE(fs.WriteFile("/", "x", kT));
  ASSERT_TRUE(fs.MkdirAll("/dir", kT));
  EXPECT_FALSE(fs.WriteFile("/dir", "x", kT));
  // Both "/dir" and "/file" exist, so the failure shows that the name itself is refused and ".."
  // is not resolved.
  auto climb = fs.Open("/dir/../file");
  ASSERT_FALSE(climb);
  EXPECT_TRUE(merrors::Is(climb.error(), ErrInvalidName));
}

}  // namespace
}  // namespace spedra::mfsweb
