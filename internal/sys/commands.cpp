/*
 * Reads the user and system CPU time of the process and returns them in nanoseconds, or the system
 * error.
 */
#include "internal/sys/commands.h"

#include <sys/resource.h>

#include <cerrno>

namespace spedra::sys {

merrors::Result<RunTime> Command::GetRunTime() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return merrors::Fail(merrors::Error::Os("getrusage", "", errno));
  RunTime t;
  // Widened before multiplying to keep the product in 64 bits; 2 s and 5 us give 2'000'005'000.
  t.user_ns = static_cast<int64_t>(usage.ru_utime.tv_sec) * 1'000'000'000 + usage.ru_utime.tv_usec * 1000;
  t.system_ns = static_cast<int64_t>(usage.ru_stime.tv_sec) * 1'000'000'000 + usage.ru_stime.tv_usec * 1000;
  return t;
}

}  // namespace spedra::sys
