// Go's time.Parse over the few layouts this system reads (RFC 3339,
// "15:04", "3:04PM"), with Go's error texts. Internal to mtime.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mtime::internal {

struct ParsedFields {
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int nsec = 0;
  bool utc = false;         // "Z"
  bool has_offset = false;  // a numeric offset was read
  int offset = 0;           // seconds east of UTC
};

// Parses value against layout; supports the elements 2006 01 02 15 3 04 05
// PM Z07:00, and a fraction after the seconds. Validates the day of month.
merrors::Result<ParsedFields> ParseLayout(std::string_view layout, std::string_view value);

}  // namespace spedra::mtime::internal
