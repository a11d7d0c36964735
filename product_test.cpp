/*
 * Checks the identity strings against literals, the version check against good and bad versions,
 * and the test-build rule with and without its environment variable. The rule is tested through
 * TestBuildFrom(), which takes its inputs as arguments, because TestBuild() keeps its first answer
 * for the life of the process. TestBuild() itself is called just in child processes, so the flag
 * of the test process stays uncomputed.
 */
#include "product.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg/semver/semver.h"

namespace spedra {
namespace {

TEST(ProductTest, Identity) {
  EXPECT_EQ(ProductName, "Orvane Spedra");
  EXPECT_EQ(ProductSlug, "orvane-spedra");
  EXPECT_EQ(GraffitiHeader, "X-Orvane-Spedra");
  EXPECT_EQ(UserAgent, std::string(ProductName) + " " + std::string(Version));
  EXPECT_FALSE(Version.empty());
}

TEST(ProductTest, BuildVersionIsValid) {
  EXPECT_TRUE(CheckVersion().has_value()) << Version;
  auto v = semver::Parse(Version);
  ASSERT_TRUE(v.has_value());
}

TEST(ProductTest, CheckVersionReportsTheParseError) {
  const char* good[] = {"v1.2.3+g0123abcd", "v0.1.0", "1.2.3-rc.1"};
  for (const char* in : good) EXPECT_TRUE(CheckVersion(in).has_value()) << in;
  // Empty text, a bare word, nothing after the plus sign and an underscore must all give the same
  // message.
  const char* bad[] = {"", "dev", "v1.2.3+", "1.2.3_4"};
  for (const char* in : bad) {
    auto st = CheckVersion(in);
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_EQ(st.error().Message(), "Invalid Semantic Version");
  }
}

TEST(ProductTest, TestBuildRule) {
  EXPECT_TRUE(TestBuildFrom("true", nullptr));
  EXPECT_FALSE(TestBuildFrom("", nullptr));
  EXPECT_FALSE(TestBuildFrom("TRUE", nullptr));
  EXPECT_FALSE(TestBuildFrom("1", nullptr));
  EXPECT_TRUE(TestBuildFrom("", "E4B9176C0A52F3D8"));
  EXPECT_FALSE(TestBuildFrom("", "e4b9176c0a52f3d8"));  // case-sensitive
  EXPECT_FALSE(TestBuildFrom("", "E4B9176C0A52F3D"));   // the whole value
  EXPECT_FALSE(TestBuildFrom("", "E4B9176C0A52F3D80"));
  EXPECT_FALSE(TestBuildFrom("", ""));
}

TEST(ProductTest, TestBuildReadsTheEnvironment) {
  // TestBuild() is computed once, so check the rule against the real
  // environment the way TestBuild() reads it.
  setenv(kTestBuildEnvVar, "e4b9176c0a52f3d8", 1);
  // A TestBuildString of "true" would win over the variable, so it is blanked here.
  EXPECT_FALSE(TestBuildFrom(TestBuildString == "true" ? "" : TestBuildString, std::getenv(kTestBuildEnvVar)));
  setenv(kTestBuildEnvVar, "E4B9176C0A52F3D8", 1);
  EXPECT_TRUE(TestBuildFrom(TestBuildString, std::getenv(kTestBuildEnvVar)));
  unsetenv(kTestBuildEnvVar);
  // With the variable gone, the build string alone decides.
  EXPECT_EQ(TestBuildFrom(TestBuildString, std::getenv(kTestBuildEnvVar)), TestBuildString == "true");
}

TEST(ProductTest, LowerCaseSwitchKeepsTestBuildOff) {
  // Runs in a child so the once-computed flag sees this environment.
  if (TestBuildString == "true") GTEST_SKIP() << "forced test build";
  EXPECT_EXIT(
      {
        setenv(kTestBuildEnvVar, "e4b9176c0a52f3d8", 1);
        std::_Exit(TestBuild() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // The exit codes are swapped here, so 0 now means that the mode is on.
  EXPECT_EXIT(
      {
        setenv(kTestBuildEnvVar, "E4B9176C0A52F3D8", 1);
        std::_Exit(TestBuild() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace spedra
