// Helpers shared by the engine's tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cairn/db.h"

namespace spedra::cairn::testing {

// A fresh directory under the system temp dir, removed at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cairn-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so it needs the writable buffer.
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records a failure and returns null instead of stopping the test, so callers must check the
// result before using it.
inline std::unique_ptr<DB> MustOpen(const std::string& path, const Options* o = nullptr) {
  auto db = Open(path, 0600, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  if (!db) return nullptr;
  return std::move(*db);
}

inline std::string S(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("<none>"); }

}  // namespace spedra::cairn::testing
