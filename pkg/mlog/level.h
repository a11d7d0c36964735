// Log levels and the shared, atomically changeable level.
//
// Level is a plain value. AtomicLevel is the "shared level" handed out by
// the logger setup: any number of threads may read and change it at once;
// it is usually held through a shared_ptr by the logger's cores and by
// whoever adjusts verbosity at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace spedra::mlog {

// Lower is more verbose. The values and names are what the log lines carry.
enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal"; an unknown
// value gives "Level(n)".
std::string_view LevelName(Level level);
// The level named by `name` (the names above, lower case), if any.
std::optional<Level> ParseLevel(std::string_view name);

// The lowest level that is written, as a 32-bit value read and written
// atomically.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::kInfo) : value_(static_cast<int32_t>(level)) {}

  Level Get() const { return static_cast<Level>(value_.load(std::memory_order_relaxed)); }
  void Set(Level level) { value_.store(static_cast<int32_t>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int32_t>(level) >= value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> value_;
};

}  // namespace spedra::mlog
