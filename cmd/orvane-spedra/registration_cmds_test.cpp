// register, unregister and install --sample, run as processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cmd/orvane-spedra/process_test_util.h"
#include "internal/config/config.h"

namespace spedra::orvane_spedra::testing {
namespace {

// The expectation is non-fatal, so after a failed load the caller gets a null pointer.
config::ConfigPtr Load(const std::string& dir) {
  auto cfg = config::GetConfig(dir);
  EXPECT_TRUE(cfg);
  return cfg ? *cfg : nullptr;
}

TEST(RegistrationCommands, Pxmv2GivesALocalIdentityOnce) {
  TempDir dir;
  Outcome o = Cli({"register", "--persist", dir.path(), "pxmv2"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto cfg = Load(dir.path());
  // The zero fill and the size less one keep the name terminated even if gethostname cuts it.
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(cfg->PXMV2Enabled);
  EXPECT_EQ(cfg->AgentID, std::string(host) + "_id");
  EXPECT_EQ(cfg->AgentName, host);
  EXPECT_EQ(cfg->OrgID, "unknown_org_id");

  // With a changed id and the flag cleared, the second run has to switch the protocol on again and
  // yet leave the identity alone.
  cfg->AgentID = "kept";
  cfg->PXMV2Enabled = false;
  ASSERT_TRUE(cfg->Save());
  ASSERT_EQ(Cli({"register", "--persist", dir.path(), "pxmv2"}).status, 0);
  EXPECT_EQ(Load(dir.path())->AgentID, "kept");
  EXPECT_TRUE(Load(dir.path())->PXMV2Enabled);
}

TEST(RegistrationCommands, VersaWithoutTokenNeedsAHostName) {
  TempDir dir;
  MakeInstallation(dir.path());
  Outcome o = Cli({"register", "--persist", dir.path(), "versa"});
  EXPECT_EQ(o.status, 1);
  // The whole error stream is compared, so any extra output fails the test too.
  EXPECT_EQ(o.err, "token required to enable Versa initially\n");
  EXPECT_FALSE(Load(dir.path())->VersaEnabled);

  auto cfg = Load(dir.path());
  // Writing the host name directly imitates an earlier registration, so no token or upstream
  // service is needed.
  cfg->AgentHostName = "agent.example.invalid";
  ASSERT_TRUE(cfg->Save());
  ASSERT_EQ(Cli({"register", "--persist", dir.path(), "versa"}).status, 0);
  EXPECT_TRUE(Load(dir.path())->VersaEnabled);
  ASSERT_EQ(Cli({"unregister", "--persist", dir.path(), "versa"}).status, 0);
  cfg = Load(dir.path());
  EXPECT_FALSE(cfg->VersaEnabled);
  // Unregistering must keep the host name, or switching Versa on again would require a token.
  EXPECT_EQ(cfg->AgentHostName, "agent.example.invalid");
}

TEST(RegistrationCommands, LegacyOnAndOff) {
  TempDir dir;
  // No MakeInstallation here: an empty directory is enough for `legacy`, while a missing one fails
  // to load, as a later test shows.
  ASSERT_EQ(Cli({"register", "--persist", dir.path(), "legacy"}).status, 0);
  EXPECT_TRUE(Load(dir.path())->LegacyEnabled);
  ASSERT_EQ(Cli({"unregister", "--persist", dir.path(), "legacy"}).status, 0);
  EXPECT_FALSE(Load(dir.path())->LegacyEnabled);
}

TEST(RegistrationCommands, UsageErrorsChangeNothing) {
  TempDir dir;
  MakeInstallation(dir.path());
  // Covers no type, an unknown type and one argument too many for both commands.
  const std::vector<std::vector<std::string>> cases = {
      {"register"},
      {"register", "pxmv2", "extra"},
      {"register", "legacy", "extra"},
      {"register", "versa", "a", "b"},
      {"register", "other"},
      {"unregister"},
      {"unregister", "other"},
      {"unregister", "pxmv2", "extra"},
  };
  for (auto args : cases) {
    // Inserted after the subcommand, which must stay first; the loop copies each case because of
    // this change.
    args.insert(args.begin() + 1, {"--persist", dir.path()});
    Outcome o = Cli(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << args.back();
    // Status 1 alone would not tell a usage error from a failed command, so the options text is
    // checked as well.
    EXPECT_NE(o.out.find("Options:"), std::string::npos) << o.out << o.err;
  }
  auto cfg = Load(dir.path());
  EXPECT_FALSE(cfg->PXMV2Enabled);
  EXPECT_FALSE(cfg->LegacyEnabled);
}

TEST(RegistrationCommands, UnregisterOnMissingDirectoryFailsLoading) {
  TempDir dir;
  // "other" is an invalid type too, yet the load error has to win because loading comes first.
  Outcome o = Cli({"unregister", "--persist", dir.path() + "/missing", "other"});
  EXPECT_EQ(o.status, 1);
  // Only the start is compared, since the cause that follows depends on the system.
  EXPECT_EQ(o.err.rfind("GetConfig error: ", 0), 0u) << o.err;
}

TEST(InstallCommand, SampleIsWrittenOnce) {
  TempDir dir;
  std::string file = dir.path() + "/install.json";
  ASSERT_EQ(Cli({"install", "--sample", file}).status, 0);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  // The sample must open with its "Doc" entry, indented by four spaces.
  EXPECT_EQ(ss.str().rfind("{\n    \"Doc\": \"", 0), 0u);
  EXPECT_NE(ss.str().find("\"UsageStatistics\": true,\n"), std::string::npos);
  Outcome again = Cli({"install", "--sample", file});
  // A second run must refuse to replace the file and name its path in the error.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "already exists: " + file + "\n");
}

TEST(InstallCommand, DryRunPrintsStepsAndWritesNothing) {
  TempDir dir;
  std::string file = dir.path() + "/install.json";
  {
    // The inner scope closes the stream, so the text is on disk before the process reads it.
    std::ofstream out(file);
    out << "{\"StorageDirectory\": \"" << dir.path() << "/store\"}";
  }
  // A dry run runs no tool and writes nothing, so the machine's own
  // service manager is never touched.
  Outcome o = Cli({"install", "--skip-admin-check", "--dry-run", file});
  ASSERT_EQ(o.status, 0) << o.err;
  // The first and last of the seven steps show that the run went all the way through.
  EXPECT_NE(o.out.find("Step 1/7: Beginning DRY RUN installation.\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Step 7/7: Installation DRY RUN complete.\n"), std::string::npos) << o.out;
  // This is the StorageDirectory named in the configuration, so a real installation step would be
  // likely to create it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/store"));
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
