// RunVersion: asks an executable for its version ("<path> -version") under
// a time limit, for the checks of downloaded and swapped-in executables.
//
// The file asked must answer for itself. A copy of the agent started in
// the persist directory, or with ORVANE_SPEDRA_PERSIST set, hands every
// command but `run` to the installed copy, which would then answer with
// its own version; so the run gets a neutral working directory ("/") and
// an environment without ORVANE_SPEDRA_PERSIST, which steer the hand-over
// of any version of the executable, old ones included.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "pkg/merrors/error.h"

namespace spedra::utils {

// Runs `path -version` (standard input and error on /dev/null) and returns
// its standard output with white space trimmed at both ends. A status
// other than 0, death by a signal, or no exit within `timeout` (the child
// is then killed) is an error.
merrors::Result<std::string> RunVersion(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace spedra::utils
