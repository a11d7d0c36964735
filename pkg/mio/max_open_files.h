// MaxOpenFiles: raises the process's soft limit on open files
// (RLIMIT_NOFILE) to its hard limit and returns the resulting soft limit,
// clamped to the largest signed 64-bit value ("unlimited" reads
// 9223372036854775807). Failure shows only in the result: 0 when the
// limits cannot be read, the old soft limit when raising fails.
//
// Changes process-wide state; call it once at start. The Ops seam lets
// tests supply fake limit calls.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>

namespace spedra::mio {

struct RlimitOps {
  std::function<int(struct rlimit*)> get;
  std::function<int(const struct rlimit*)> set;
};

int64_t MaxOpenFiles();
int64_t MaxOpenFilesWith(const RlimitOps& ops);

}  // namespace spedra::mio
