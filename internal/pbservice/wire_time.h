// Times that requests carry, turned into instants the store can keep. The
// store's records and index keys hold times as signed 64-bit Unix
// nanoseconds, so a time given in seconds is taken only when it fits that
// range (years 1677 to 2262); one outside it is refused before anything
// is written. A time given in nanoseconds always fits.
//
// Pure functions: callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace spedra::pbservice {

// The largest magnitude of Unix seconds whose nanoseconds fit in int64.
inline constexpr int64_t kMaxWireSeconds = INT64_MAX / 1000000000;

// A put's time from its pair of fields: `nanos` as Unix nanoseconds when
// it is not 0, else `seconds` as Unix seconds. `what` names the field in
// the error, which reads
//   creation 4611686018427387904 seconds is out of range [-9223372036, 9223372036]
merrors::Result<mtime::Time> PutTime(std::string_view what, int64_t nanos, int64_t seconds);

}  // namespace spedra::pbservice
