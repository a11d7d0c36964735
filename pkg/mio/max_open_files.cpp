/*
 * Raises a limit through a replaceable pair of calls, falling back to the old value.
 */
#include "pkg/mio/max_open_files.h"

namespace spedra::mio {

namespace {
// The comparison is made unsigned, since a cast of RLIM_INFINITY could turn negative.
int64_t Clamp(rlim_t v) { return v > static_cast<rlim_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }
}  // namespace

int64_t MaxOpenFilesWith(const RlimitOps& ops) {
  struct rlimit lim {};
  if (ops.get(&lim) != 0) return 0;
  if (lim.rlim_cur >= lim.rlim_max) return Clamp(lim.rlim_cur);
  const rlim_t old_soft = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (ops.set(&lim) != 0) return Clamp(old_soft);
  // Read back so the result is what the system granted.
  if (ops.get(&lim) != 0) return Clamp(old_soft);
  return Clamp(lim.rlim_cur);
}

int64_t MaxOpenFiles() {
  return MaxOpenFilesWith({[](struct rlimit* l) { return getrlimit(RLIMIT_NOFILE, l); },
                           [](const struct rlimit* l) { return setrlimit(RLIMIT_NOFILE, l); }});
}

}  // namespace spedra::mio
