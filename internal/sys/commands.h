// Commands: where the CPU monitor reads the process's CPU time.
//
// Command asks the operating system for the resource usage of the calling
// process (all its threads, no children). Tests supply their own Commands.
//
// Thread safety: Command keeps no state; GetRunTime may be called from any
// thread.
#pragma once

#include <cstdint>

#include "pkg/merrors/error.h"

namespace spedra::sys {

struct RunTime {
  int64_t user_ns = 0;
  int64_t system_ns = 0;
};

class Commands {
 public:
  virtual ~Commands() = default;
  virtual merrors::Result<RunTime> GetRunTime() = 0;
};

class Command : public Commands {
 public:
  merrors::Result<RunTime> GetRunTime() override;
};

}  // namespace spedra::sys
