// The help pages as a user sees them at 80 columns without a terminal,
// compared with the golden files in testdata/ (SPEDRA_UPDATE_GOLDEN=1
// rewrites them). The build's version stands as {{VERSION}} in the files.
#include <gtest/gtest.h>

#include "cmd/orvane-spedra/process_test_util.h"
#include "product.h"

namespace spedra::orvane_spedra::testing {
namespace {

std::string WithVersionPlaceholder(std::string text) {
  const std::string version(Version);
  for (size_t pos = 0; (pos = text.find(version, pos)) != std::string::npos;) {
    text.replace(pos, version.size(), "{{VERSION}}");
  }
  return text;
}

TEST(HelpGolden, RootCacheConfigGetAndTool) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  const Case cases[] = {
      {{"--help"}, "help_root.txt"},
      {{"--all-help"}, "help_root_all.txt"},
      {{"cache", "--help"}, "help_cache.txt"},
      {{"cache", "--all-help"}, "help_cache_all.txt"},
      {{"config", "get", "--help"}, "help_config_get.txt"},
      {{"config", "get", "--all-help"}, "help_config_get_all.txt"},
      {{"tool", "--help"}, "help_tool.txt"},
      {{"tool", "--all-help"}, "help_tool_all.txt"},
  };
  const bool update = std::getenv("SPEDRA_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    const std::string got = WithVersionPlaceholder(o.out);
    const std::string path = std::string(ORVANE_SPEDRA_GOLDEN_DIR) + "/" + c.file;
    if (update) WriteText(path, got);
    EXPECT_EQ(got, ReadText(path));
    // Nothing is wider than the terminal, except words that cannot break
    // and example blocks.
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos || line.find(' ', start) == std::string::npos) continue;
      if (start == 4) continue;  // an example block, kept as written
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

TEST(HelpGolden, TestBuildListsPolicyAndLocalAccounts) {
  Invocation s;
  s.args = {"--help"};
  s.test_build = true;
  const Outcome root = Exec(s);
  EXPECT_NE(root.out.find("\n  policy "), std::string::npos) << root.out;
  s.args = {"tool", "--help"};
  const Outcome tool = Exec(s);
  EXPECT_NE(tool.out.find("\n  local-account "), std::string::npos) << tool.out;
  // Normal builds list neither and do not run them.
  EXPECT_EQ(Cli({"--help"}).out.find("policy"), std::string::npos);
  const Outcome policy = Cli({"policy", "init"});
  EXPECT_EQ(policy.status, 1);
  EXPECT_EQ(policy.out, Cli({"--help"}).out);
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
