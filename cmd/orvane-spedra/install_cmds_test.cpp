// `install` and `uninstall` started by a normal user: the command re-runs
// itself as administrator through sudo or pkexec. The user is uid 65534;
// the tool is a stand-in installed setuid root in the test's temporary
// tree, which becomes root and runs its arguments as the real tools do
// after their prompt, so the elevated child really parses the re-run's
// command line and does the work.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/orvane-spedra/process_test_util.h"

namespace spedra::orvane_spedra::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

class ElevatedRerunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the test hands root to the re-run through a setuid stand-in";
    // The user reaches the tree, its own temporary directory and the
    // parameter files; only root may change the stand-ins' directory.
    ASSERT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    fs::create_directories(tree_ / "fakebin");
    fs::create_directories(tree_ / "tmp");
    ASSERT_EQ(::chown((tree_ / "tmp").c_str(), kUser, kGroup), 0);
    for (const char* tool : {"sudo", "pkexec"}) {
      const std::string path = tree_ / ("fakebin/" + std::string(tool));
      fs::copy_file(ELEVATE_STANDIN, path);
      // Setuid root, runnable only by root and the test's user group.
      ASSERT_EQ(::chown(path.c_str(), 0, kGroup), 0);
      ASSERT_EQ(::chmod(path.c_str(), 04750), 0);
    }
    WriteText(tree_ / "install.json", R"({"StorageDirectory": ")" + (tree_ / "storage") +
                                          R"(", "ExecutableDirectory": ")" + (tree_ / "exe") + R"("})");
    WriteText(tree_ / "uninstall.json", R"({"StorageDirectory": ")" + (tree_ / "storage") +
                                            R"(", "CacheDirectory": ")" + (tree_ / "cache") +
                                            R"(", "RemoveStorageDirectoryOnUninstall": true})");
  }

  // The command as the unprivileged user, from the tree, with the
  // stand-ins first on the search path.
  Outcome AsUser(const std::vector<std::string>& args, const std::string& display) {
    Invocation inv;
    inv.args = args;
    inv.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    inv.cwd = tree_.path();
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read before any thread starts
    inv.env = {{"PATH", (tree_ / "fakebin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
               {"TMPDIR", tree_ / "tmp"},
               {"DISPLAY", display}};
    return Exec(inv);
  }

  TempDir tree_;
};

// The elevated child takes the re-run's command line (the original
// executable as a hidden option with its value, the file made absolute and
// the options given) and completes the dry run as root; its output and
// status are the command's. The temporary copy it ran is gone afterwards.
TEST_F(ElevatedRerunTest, TheElevatedChildCompletesTheDryRun) {
  struct Case {
    std::vector<std::string> args;
    std::string display;
    std::string tool;
    std::string want_line;  // the re-run's arguments after the copy
    std::string want_output;
  } cases[] = {
      {{"install", "--dry-run", "install.json"},
       "",
       "sudo",
       "install --installer-path " + std::string(kBinary) + " " + (tree_ / "install.json") + " --dry-run",
       "Installation DRY RUN complete."},
      {{"install", "--json", "--dry-run", "install.json"},
       ":0",
       "pkexec",
       "install --installer-path " + std::string(kBinary) + " " + (tree_ / "install.json") + " --dry-run --json",
       R"("Update":"Installation DRY RUN complete.")"},
      {{"uninstall", "--dry-run", "uninstall.json"},
       "",
       "sudo",
       "uninstall --installer-path " + std::string(kBinary) + " " + (tree_ / "uninstall.json") + " --dry-run",
       "Un-installation DRY RUN complete."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " with DISPLAY=" + c.display);
    fs::remove(tree_ / "fakebin/elevated.log");
    const Outcome o = AsUser(c.args, c.display);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(c.want_output), std::string::npos) << o.out << o.err;
    EXPECT_EQ(o.err, "");

    // One elevation, by the tool DISPLAY chooses, asked by the user, of a
    // temporary copy of the executable.
    std::istringstream log(ReadText(tree_ / "fakebin/elevated.log"));
    std::string tool, caller, copy, rest;
    log >> tool >> caller >> copy;
    std::getline(log, rest);
    EXPECT_EQ(tool, c.tool);
    EXPECT_EQ(caller, std::to_string(kUser));
    EXPECT_EQ(copy.rfind(tree_ / "tmp/orvane-spedra-", 0), 0u) << copy;
    EXPECT_EQ(rest, " " + c.want_line);
    EXPECT_TRUE(log.eof() || log.peek() == EOF) << "more than one elevation";
    EXPECT_FALSE(fs::exists(copy)) << copy;
    // A dry run: nothing was made.
    EXPECT_FALSE(fs::exists(tree_ / "storage"));
    EXPECT_FALSE(fs::exists(tree_ / "exe"));
  }
}

// A child that fails hands its status and its error output through.
TEST_F(ElevatedRerunTest, TheElevatedChildsFailureIsTheCommandsFailure) {
  WriteText(tree_ / "install.json", "not json");
  const Outcome o = AsUser({"install", "--dry-run", "install.json"}, "");
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("exit status 1"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("unknown option"), std::string::npos) << o.err;
  EXPECT_NE(ReadText(tree_ / "fakebin/elevated.log").find("sudo 65534 "), std::string::npos);
}

}  // namespace
}  // namespace spedra::orvane_spedra::testing
