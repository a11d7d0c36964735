// A ZIP archive built in memory: each entry Deflate-compressed, in the
// given order, dated by its modification time (local time, as ZIP readers
// show it; a time before 1980, which the format cannot hold, reads as
// 1980-01-01 00:00). No extra fields are written.
//
// Pure function; safe from any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::config {

struct ZipEntry {
  std::string name;
  std::string data;
  std::time_t mtime = 0;
};

merrors::Result<std::string> BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace spedra::config
