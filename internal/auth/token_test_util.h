// Helpers of the authentication tests: shell commands (the openssl tool
// makes this run's keys) and tokens signed by an independent JWT library
// (testdata/make_token.py), so that our verifier is checked against
// tokens it did not make itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace spedra::auth::testing {

// Runs `cmd` in the shell and gives its standard output without the final
// line ends; a failed run fails the test.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A token of `claims` (JSON) signed with `alg` by the private key in the
// PEM file `key_path`.
inline std::string MakeToken(const std::string& alg, const std::string& key_path, const std::string& claims) {
  return Shell("/usr/bin/python3 " SPEDRA_TEST_DATA_DIR "/make_token.py " + alg + " " + key_path + " '" + claims + "'");
}

}  // namespace spedra::auth::testing
