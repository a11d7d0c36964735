// The agent's logger: JSON lines on the chosen sink, copies in the log rings.
//
// NewLoggerSetup builds the root logger and returns it with the shared
// level, which the caller may change at any time. Lines at or above the
// level the logger started with (and enabled by the current level) are also
// handed to the rings, byte for byte as the sink gets them. CoreTee is the
// core that does the copying; like every core it is immutable once built
// and safe to use from any thread. NewID numbers component loggers
// ("subprocess_id") across the whole process; it is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/mlog/logger.h"
#include "pkg/queue/ring_queue.h"

namespace spedra::i15n {

// Receives each line copied for the rings (the whole line, newline
// included).
using TeeFunc = std::function<void(std::string line)>;

// Copies entries from teeLevel on into the rings and passes them on to the
// wrapped output core.
class CoreTee : public mlog::Core {
 public:
  CoreTee(std::shared_ptr<const mlog::Core> core, std::shared_ptr<const mlog::Encoder> enc, mlog::Level tee_level,
          TeeFunc tee_func, std::shared_ptr<mlog::Sink> out, std::shared_ptr<mlog::AtomicLevel> logger_level);

  bool Enabled(mlog::Level level) const override;
  std::shared_ptr<const mlog::Core> With(std::span<const mlog::Field> fields) const override;
  // Lists itself first (from teeLevel on), then whatever the output core
  // lists.
  void Check(const mlog::Entry& entry, mlog::CheckedEntry& checked) const override;
  // Hands the encoded line to the rings; never fails.
  merrors::Status Write(const mlog::Entry& entry, std::span<const mlog::Field> fields) const override;
  merrors::Status Sync() const override;

 private:
  std::shared_ptr<const mlog::Core> Core;
  std::shared_ptr<const mlog::Encoder> enc;
  mlog::Level teeLevel;
  TeeFunc teeFunc;  // empty when there is no ring
  std::shared_ptr<mlog::Sink> out;
  std::shared_ptr<mlog::AtomicLevel> loggerLevel;
};

struct LoggerSetup {
  mlog::Logger logger;
  std::shared_ptr<mlog::AtomicLevel> level;
};

// The root logger on `out`, at info (debug when `debug`), copying into
// `rings` in list order.
LoggerSetup NewLoggerSetup(bool debug, std::vector<std::shared_ptr<queue::RingQueue>> rings,
                           const std::shared_ptr<mlog::Sink>& out);

// The next value of the process-wide component counter: 1, 2, 3, ...
uint64_t NewID();

}  // namespace spedra::i15n
