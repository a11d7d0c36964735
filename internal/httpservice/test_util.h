// Helpers shared by this folder's tests: the raw HTTP/1.1 client of the
// server's tests and a temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "pkg/mhttp/server_testing.h"

namespace spedra::httpservice::testing {

using mhttp::testing::RawClient;
using mhttp::testing::RawResponse;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "httpservice-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace spedra::httpservice::testing
