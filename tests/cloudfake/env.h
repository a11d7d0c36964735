// Environment changes for tests: the analytics base URL, the analytics
// switch, the time zone. The C library's environment is not safe to change
// while other threads read it, so tests change it only while none of their
// own threads runs (fixture set-up and tear-down, between passes).
#pragma once

#include <optional>
#include <string>

namespace spedra::cloudfake {

// Sets `name` to `value`, or removes it for nullopt.
void SetEnv(const char* name, const std::optional<std::string>& value);

// Sets TZ (nullopt: removes it) and makes the C library read it again.
void SetTimeZone(const std::optional<std::string>& tz);

// SetEnv for one scope; the earlier value comes back at its end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace spedra::cloudfake
