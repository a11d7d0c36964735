#include "tests/cloudfake/env.h"
#include "pkg/mtime/time.h"

#include <stdlib.h>
#include <time.h>

namespace spedra::cloudfake {

// The callers change the environment while no other thread of theirs runs.
void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
  }
}

void SetTimeZone(const std::optional<std::string>& tz) {
  SetEnv("TZ", tz);
  mtime::LocalZoneChanged();
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = getenv(name)) old_ = old;  // NOLINT(concurrency-mt-unsafe)
  SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

}  // namespace spedra::cloudfake
