/*
 * Checks the path functions by comparing their whole output with expected text. The Clean and
 * JoinPath tests run over tables and print the input of a failing row, so a new rule needs just a
 * new row.
 */
#include "pkg/mpath/mfilepath/path.h"

#include <gtest/gtest.h>

namespace spedra::mfilepath {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(CleanTest, LexicalRules) {
  // The ".." rows cover three outcomes: it cancels a name ("abc/def/.." gives "abc"), it is kept
  // when a relative path has no name left ("abc/def/../../.." gives ".."), and it vanishes at the
  // root. The last two rows hold elements that merely begin with dots and must stay untouched.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"./abc/def", "abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/...", "a/..."},
      {".hidden/..x", ".hidden/..x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << c.in;  // idempotent
  }
}

TEST(JoinPathTest, BaseAndPath) {
  struct JoinCase {
    const char* base;
    const char* path;
    const char* want;
  };
  // An absolute path replaces the base, even when written with two slashes. The "../up" row pins
  // that a relative path may leave the base.
  const JoinCase cases[] = {
      {"/data", "cert.pem", "/data/cert.pem"},
      {"/data", "/etc/x.pem", "/etc/x.pem"},
      {"/data", "a/../b", "/data/b"},
      {"/data/", "./sub//file", "/data/sub/file"},
      {"", "a/./b/", "a/b"},
      {"", "", "."},
      {"/data", "", "/data"},
      {"/data", ".", "/data"},
      {"rel", "x", "rel/x"},
      {"/data", "../up", "/up"},
      {"/data", "//etc/../x", "/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(PathTest, JoinBaseDir) {
  // Cleaning follows joining: the non-empty elements first give "a/b//c".
  EXPECT_EQ(Join({"a", "", "b/", "c"}), "a/b/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/", "x"}), "/x");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x"));
  EXPECT_EQ(Base("/a/b.txt"), "b.txt");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir("/a/b.txt"), "/a");
  // With no slash to cut at, the directory part is empty and cleans to ".".
  EXPECT_EQ(Dir("b.txt"), ".");
  EXPECT_EQ(Dir("/b"), "/");
}

}  // namespace
}  // namespace spedra::mfilepath
