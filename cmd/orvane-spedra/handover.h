// The hand-over to the installed copy of the executable: before any command
// but `run`, a copy of the program that is not the one installed in the
// persist directory's binary directory runs that installed copy with the
// whole command line and ends with its exit status, so that every tool
// acts like the version the service runs.
//
// The installed copy is run only when it can be trusted: the persist
// directory holds a configuration file, and the candidate is a regular
// file owned by root or by the effective user that neither the group nor
// others may write. Otherwise the current executable serves the command
// (a directory that merely holds bin/orvane-spedra must never get it run,
// least of all under sudo).
//
// Runs on the main thread before anything else.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace spedra::orvane_spedra {

// The installed copy to hand `args` (the program name first) to, or none
// when this process serves the command itself.
std::optional<std::string> HandOverCandidate(const std::vector<std::string>& args);

// Runs `candidate` with "orvane-spedra" and the arguments after the
// program name, the environment and standard streams inherited, and waits:
// its exit status, or 255 when it died by a signal or did not start.
// Signals that this process receives from another process are passed on.
int RunInstalledCopy(const std::string& candidate, const std::vector<std::string>& args);

}  // namespace spedra::orvane_spedra
