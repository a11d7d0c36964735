// CairnDump: prints a whole tracking database file as text, bucket by
// bucket, for diagnosis (the "tool cairn" command). Lines about malformed
// keys ("weird ...") go to the error stream; the dump goes on past them.
//
// The open takes the file's exclusive lock (1 second time-out), so it does
// not run beside an agent that has the file open. Like every read-write
// open, a path that does not exist gets a new, empty database (which then
// fails the dump at its first section).
//
// Safe to call from any thread; it opens and closes its own handle.
#pragma once

#include <iosfwd>
#include <string>

#include "pkg/merrors/error.h"

namespace spedra::mcache {

// Dumps to standard output and standard error.
merrors::Status CairnDump(const std::string& path);
merrors::Status CairnDump(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace spedra::mcache
