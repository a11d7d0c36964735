/*
 * Turns the build macros of version.h and the product name into constant strings, and answers two
 * questions about the process: whether test-build mode is on and whether the version parses.
 * TestBuild() keeps the first answer of the stateless TestBuildFrom(), and CheckVersionOrAbort()
 * turns a failed CheckVersion() into a message and an abort.
 */
#include "product.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/semver/semver.h"
#include "version.h"

namespace spedra {

namespace {

#define SPEDRA_PRODUCT_NAME "Orvane Spedra"
// Adjacent literals can be joined from a macro but not from a string_view, so the name exists
// twice; this stops the build if the two differ.
static_assert(ProductName == SPEDRA_PRODUCT_NAME);

constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "X-" and the product name with blanks as hyphens, each word capitalised
// the way canonical header names are.
constexpr auto MakeGraffitiHeader() {
  std::array<char, 2 + ProductName.size()> out{};
  out[0] = 'X';
  out[1] = '-';
  bool upper = true;
  for (size_t i = 0; i < ProductName.size(); ++i) {
    char c = ProductName[i] == ' ' ? '-' : ProductName[i];
    out[2 + i] = upper ? Upper(c) : Lower(c);
    // A hyphen raises the next letter: after "Orvane-" comes 'S'.
    upper = c == '-';
  }
  return out;
}

constexpr auto kGraffitiHeader = MakeGraffitiHeader();

}  // namespace

const std::string_view Version = SPEDRA_BUILD_VERSION;
const std::string_view TestBuildString = SPEDRA_BUILD_TEST_BUILD_STRING;
const std::string_view UserAgent = SPEDRA_PRODUCT_NAME " " SPEDRA_BUILD_VERSION;
// The array has no terminating null, so data() is no C string.
const std::string_view GraffitiHeader{kGraffitiHeader.data(), kGraffitiHeader.size()};

bool TestBuildFrom(std::string_view test_build_string, const char* env_value) {
  if (test_build_string == "true") return true;
  // The null test comes first: a string_view made from null is undefined.
  return env_value != nullptr && std::string_view(env_value) == kTestBuildEnvValue;
}

bool TestBuild() {
  // Read once, at the first use, before the environment could change.
  static const bool test_build =
      TestBuildFrom(TestBuildString, std::getenv(kTestBuildEnvVar));  // NOLINT(concurrency-mt-unsafe)
  return test_build;
}

merrors::Status CheckVersion(std::string_view version) {
  auto v = semver::Parse(version);
  if (!v) return merrors::Fail(v.error());
  return {};
}

void CheckVersionOrAbort() {
  if (auto st = CheckVersion(Version); !st) {
    const std::string line = std::string(Version) + " " + st.error().Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace spedra
