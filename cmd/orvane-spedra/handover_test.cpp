// The hand-over to the installed copy in the persist directory's bin/.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/orvane-spedra/process_test_util.h"
#include "product.h"

namespace spedra::orvane_spedra::testing {
namespace {

// An "installed copy" that shows how it was called and ends with status 7.
constexpr const char* kMarkerScript = "#!/bin/sh\necho \"marker-v9 $*\"\nexit 7\n";

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeInstallation(dir_.path());
    installed_ = dir_ / "bin/orvane-spedra";
    WriteText(installed_, kMarkerScript);
    ::chmod(installed_.c_str(), 0755);
  }
  Outcome RunIn(std::vector<std::string> args) {
    return Cli(std::move(args), {{"ORVANE_SPEDRA_PERSIST", dir_.path()}});
  }

  TempDir dir_;
  std::string installed_;
};

TEST_F(HandOverTest, InstalledCopyGetsTheWholeCommandLineAndItsStatusPassesThrough) {
  Outcome o = RunIn({"config", "get", "HTTPPort"});
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.out, "marker-v9 config get HTTPPort\n");
  // The persist directory named on the command line counts too, the last
  // one winning.
  o = Cli({"config", "get", "--persist", "/nonexistent", "--persist", dir_.path(), "HTTPPort"});
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.out, "marker-v9 config get --persist /nonexistent --persist " + dir_.path() + " HTTPPort\n");
  o = Cli({"-persist", dir_.path(), "tool", "wrun"});
  EXPECT_EQ(o.out, "marker-v9 -persist " + dir_.path() + " tool wrun\n");
  // "--persist=dir" is no persist option: no hand-over, and the parser
  // refuses it.
  o = Cli({"config", "get", "--persist=" + dir_.path(), "HTTPPort"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "unknown option \"--persist=" + dir_.path() + "\"\n");
}

TEST_F(HandOverTest, RunIsNeverHandedOver) {
  // The monitor itself answers (the installed copy would print its
  // marker): the persist directory named has no configuration file yet. A
  // monitor in the fixture's directory would run until stopped.
  const std::string sub = dir_.path() + "/sub";
  std::filesystem::create_directories(sub);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"run", "--persist", sub}, {"--color", "run", "--persist", sub}}) {
    const Outcome o = RunIn(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "No orvane-spedra.cfg found in the persist directory of \"" + sub +
                         "\".\nPerhaps you need to register a protocol first?\n\n");
  }
}

TEST_F(HandOverTest, DeathBySignalGives255) {
  WriteText(installed_, "#!/bin/sh\nkill -9 $$\n");
  EXPECT_EQ(RunIn({"config", "get", "HTTPPort"}).status, 255);
}

TEST_F(HandOverTest, UntrustedCandidatesAreNotRun) {
  auto local = [&]() {
    const Outcome o = RunIn({"config", "get", "AgentName"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "test-agent\n");
  };
  ::chmod(installed_.c_str(), 0775);  // group-writable
  local();
  ::chmod(installed_.c_str(), 0757);  // writable by others
  local();
  ::chmod(installed_.c_str(), 0755);
  ASSERT_EQ(::chown(installed_.c_str(), 65534, 65534), 0);  // another user's file
  local();
  std::filesystem::remove(installed_);
  std::filesystem::create_directory(installed_);  // a directory
  local();
}

TEST(HandOver, NoConfigurationFileNoHandOver) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  WriteText(dir / "bin/orvane-spedra", kMarkerScript);
  ::chmod((dir / "bin/orvane-spedra").c_str(), 0755);
  const Outcome o = Cli({"config", "get", "--ignore-missing", "HTTPPort"}, {{"ORVANE_SPEDRA_PERSIST", dir.path()}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "0\n");
}

TEST(HandOver, TheInstalledCopyRunsCommandsItself) {
  TempDir dir;
  MakeInstallation(dir.path());
  const std::string installed = dir / "bin/orvane-spedra";
  std::filesystem::copy_file(kBinary, installed);
  ::chmod(installed.c_str(), 0755);
  // Run directly: the same file, so it serves the command.
  Invocation direct;
  direct.program = installed;
  direct.args = {"--version"};
  direct.env = {{"ORVANE_SPEDRA_PERSIST", dir.path()}};
  Outcome o = Exec(direct);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string(Version) + "\n");
  // Run through another copy under another name: handed to the installed
  // one, which runs as "orvane-spedra" and serves it.
  Invocation other;
  other.argv0 = "/elsewhere/spedra-tool";
  other.args = {"config", "get", "-h"};
  other.env = {{"ORVANE_SPEDRA_PERSIST", dir.path()}};
  o = Exec(other);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.find("\norvane-spedra config get <config_value_name>"), 0u) << o.out;
  direct.argv0 = "/elsewhere/spedra-tool";
  direct.args = {"config", "get", "-h"};
  EXPECT_EQ(Exec(direct).out.find("\n/elsewhere/spedra-tool config get"), 0u);
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
