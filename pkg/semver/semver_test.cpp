/*
 * Checks Parse and Compare against tables of version strings. One table pairs accepted spellings
 * with their parts, one lists malformed strings that share a single error message, and one is
 * sorted so that neighbours can be compared in both directions.
 */
#include "pkg/semver/semver.h"

#include <gtest/gtest.h>

namespace spedra::semver {
namespace {

TEST(SemverTest, ParsesTheGrammar) {
  struct Case {
    const char* in;
    uint64_t major, minor, patch;
    const char* pre;
    const char* meta;
  };
  // Missing minor and patch numbers read as 0, so "1.2-beta" is 1.2.0 with prerelease "beta". Only
  // the first hyphen splits: "rc-1.x" keeps its own.
  const Case cases[] = {
      {"1.2.3", 1, 2, 3, "", ""},
      {"v1.2.3", 1, 2, 3, "", ""},
      {"v0.1.0+g0123456789ab", 0, 1, 0, "", "g0123456789ab"},
      {"1", 1, 0, 0, "", ""},
      {"v2.5", 2, 5, 0, "", ""},
      {"1.2.3-rc.1", 1, 2, 3, "rc.1", ""},
      {"1.2.3-rc-1.x+build.7-a", 1, 2, 3, "rc-1.x", "build.7-a"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"10.20.30-alpha", 10, 20, 30, "alpha", ""},
      {"1.2-beta", 1, 2, 0, "beta", ""},
      {"v3-pre", 3, 0, 0, "pre", ""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->Major(), c.major) << c.in;
    EXPECT_EQ(v->Minor(), c.minor) << c.in;
    EXPECT_EQ(v->Patch(), c.patch) << c.in;
    EXPECT_EQ(v->Prerelease(), c.pre) << c.in;
    EXPECT_EQ(v->Metadata(), c.meta) << c.in;
    EXPECT_EQ(v->Original(), c.in);
  }
  // String() is normalized, without the "v" and with all three numbers, while Original() keeps the
  // input.
  EXPECT_EQ(Parse("v1.2-rc.1+g12")->String(), "1.2.0-rc.1+g12");
}

TEST(SemverTest, RejectsBadVersions) {
  // The long number does not fit in 64 bits, and only a lowercase "v" is accepted.
  const char* bad[] = {
      "",       "v",          "vv1.2.3",   "1.2.3.4", "1..3",   "1.2.",   "a.b.c",   "1.2.3-",
      "1.2.3+", "1.2.3-a..b", "1.2.3+a_b", "1.2.3 ",  " 1.2.3", "V1.2.3", "1.2.3-é", "99999999999999999999.0.0",
      "dev"};
  for (const char* in : bad) {
    auto v = Parse(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_EQ(v.error().Message(), "Invalid Semantic Version");
  }
}

TEST(SemverTest, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
  // Numeric identifiers compare as numbers: beta.2 is below beta.11.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = Parse(ordered[i]);
    auto b = Parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Compare(*a, *b), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(Compare(*b, *a), 1);
    EXPECT_TRUE(*a < *b);
  }
  // Build metadata does not affect precedence.
  EXPECT_EQ(Compare(*Parse("v1.2.3+a"), *Parse("1.2.3+b")), 0);
  EXPECT_TRUE(*Parse("1.2") == *Parse("1.2.0"));
}

}  // namespace
}  // namespace spedra::semver
