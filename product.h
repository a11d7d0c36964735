// The product identity: display name, slug (the base of every file,
// service and executable name), build version, User-Agent text, the name
// of the version header the agent puts on its HTTP traffic, and the hidden
// test-build switch.
//
// Every value is fixed at build time or computed once; all are read-only
// and safe to read from any thread. TestBuild() computes its answer on the
// first call (thread-safe) and keeps it.
#pragma once

#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra {

inline constexpr std::string_view ProductName = "Orvane Spedra";
inline constexpr std::string_view ProductSlug = "orvane-spedra";

// The build's version ("v0.1.0+g1a2b3c4d5e6f"); checked at start.
extern const std::string_view Version;
// "true" forces test-build mode; empty in a normal build.
extern const std::string_view TestBuildString;
// ProductName, one blank, Version.
extern const std::string_view UserAgent;
// "X-" + ProductName with blanks as "-", in canonical header capitalisation:
// "X-Orvane-Spedra".
extern const std::string_view GraffitiHeader;

// The environment switch of test-build mode: this variable set to exactly
// this value.
inline constexpr const char* kTestBuildEnvVar = "7F2E9A05B3C1D648";
inline constexpr std::string_view kTestBuildEnvValue = "E4B9176C0A52F3D8";

// Whether this process runs in test-build mode (computed once).
bool TestBuild();
// The rule behind TestBuild(): test_build_string exactly "true", or the
// environment value (null when unset) exactly kTestBuildEnvValue.
bool TestBuildFrom(std::string_view test_build_string, const char* env_value);

// Parses `version` as a semantic version; the error is the parser's.
merrors::Status CheckVersion(std::string_view version = Version);
// Start of the process: on a bad Version, writes "<Version> <error>\n" to
// standard error and aborts.
void CheckVersionOrAbort();

}  // namespace spedra
