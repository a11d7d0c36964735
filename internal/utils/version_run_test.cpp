#include "internal/utils/version_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace spedra::utils {
namespace {

// A script in a fresh directory, removed with it.
class Script {
 public:
  explicit Script(const std::string& body) {
    char tmpl[] = "/tmp/spedra-version-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/exe";
    std::ofstream(path_) << "#!/bin/sh\n" << body;
    ::chmod(path_.c_str(), 0755);
  }
  ~Script() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};

TEST(RunVersionTest, TrimsAndBoundsTheRun) {
  auto v = RunVersion("/bin/echo", std::chrono::seconds(10));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "-version");
  EXPECT_FALSE(RunVersion("/bin/false", std::chrono::seconds(10)));
  EXPECT_FALSE(RunVersion("/nonexistent/x", std::chrono::seconds(10)));
  // An executable that never answers is killed at the limit.
  Script hang("exec sleep 30\n");
  auto hung = RunVersion(hang.path(), std::chrono::milliseconds(200));
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().Message().find("gave no answer within 200 ms"), std::string::npos);
}

// What would send the run to the installed copy (the working directory and
// ORVANE_SPEDRA_PERSIST) does not reach it, whatever the caller's are;
// everything else of the environment does.
TEST(RunVersionTest, RunsWhereNoHandOverCanHappen) {
  Script probe("echo \"$(pwd -P) ${ORVANE_SPEDRA_PERSIST-unset} ${SPEDRA_VERSION_PROBE-unset}\"\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(probe.dir().c_str()), 0);
  ::setenv("ORVANE_SPEDRA_PERSIST", probe.dir().c_str(), 1);  // NOLINT(concurrency-mt-unsafe): single-threaded test
  ::setenv("SPEDRA_VERSION_PROBE", "kept", 1);                // NOLINT(concurrency-mt-unsafe)
  auto v = RunVersion(probe.path(), std::chrono::seconds(10));
  ::unsetenv("ORVANE_SPEDRA_PERSIST");  // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("SPEDRA_VERSION_PROBE");   // NOLINT(concurrency-mt-unsafe)
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "/ unset kept");
}

}  // namespace
}  // namespace spedra::utils
