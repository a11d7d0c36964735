// Whole-file reads with the error texts the rest of the agent reports:
// "open <path>: <reason>" (tagged ErrNotExist for a missing file, so callers
// can treat "no file yet" apart) and "read <path>: <reason>".
//
// Thread safety: plain functions, safe from any thread; a descriptor given
// to ReadAll must not be read by anyone else meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mfs {

// Reads `fd` from its current offset to the end of file, retrying
// interrupted reads. The descriptor stays open; `path` only names it in
// errors.
merrors::Result<std::string> ReadAll(int fd, std::string_view path);

// Opens `path` read-only and returns its whole content.
merrors::Result<std::string> ReadFile(const std::string& path);

}  // namespace spedra::mfs
