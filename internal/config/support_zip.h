// A ZIP archive built in memory: each entry Deflate-compressed, in the
// given order, without modification times (DOS date and time zero).
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::config {

merrors::Result<std::string> BuildZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace spedra::config
