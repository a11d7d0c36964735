// Helpers shared by the configuration tests: a temporary persist
// directory, file reading and writing, environment control.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "pkg/mtext/json_string.h"

namespace spedra::config::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The directory of the test executable, as Normalize fills InstallDir.
inline std::string ExecutableDirForTest() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// A golden file with its install-directory placeholder filled in.
inline std::string Golden(const std::string& name) {
  std::string text = ReadFile(std::string(SPEDRA_TEST_DATA_DIR) + "/" + name);
  std::string dir = mtext::JSONString(ExecutableDirForTest());
  dir = dir.substr(1, dir.size() - 2);
  const std::string placeholder = "@INSTALL_DIR@";
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), dir);
  return text;
}

// Every entry below dir, relative, sorted.
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets or clears an environment variable for the life of the object. Tests
// use it while they run no other thread.
// NOLINTBEGIN(concurrency-mt-unsafe)
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};
// NOLINTEND(concurrency-mt-unsafe)

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  ScopedEnv env_{"ORVANE_SPEDRA_ENVIRONMENT_TYPE", std::nullopt};
};

}  // namespace spedra::config::testing
