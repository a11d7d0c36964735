// The structured JSON logger.
//
// A Logger is a cheap, copyable handle on an immutable Core; any number of
// threads may log through the same Logger or its copies at once. With()
// gives a child logger whose lines carry more context fields. Each entry
// becomes one JSON line:
//   {"level":"info","ts":"2024-03-05T14:07:09.042+0100","msg":"started","component":"cache"}
// Debug..Error are dropped below the core's level; DPanic and Panic are
// always offered to the core and only log (no exception leaves the call);
// Fatal logs, flushes and ends the process with status 1.
//
// Including this header gives the whole facility: levels, fields, the
// encoder, cores and sinks.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mlog/core.h"
#include "pkg/mlog/encoder.h"
#include "pkg/mlog/field.h"
#include "pkg/mlog/level.h"
#include "pkg/mlog/sink.h"

namespace spedra::mlog {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(std::shared_ptr<const Core> core);
  static Logger Nop();

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Debug(std::string_view msg, const std::vector<Field>& fields) const { Log(Level::kDebug, msg, fields); }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Info(std::string_view msg, const std::vector<Field>& fields) const { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Warn(std::string_view msg, const std::vector<Field>& fields) const { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Error(std::string_view msg, const std::vector<Field>& fields) const { Log(Level::kError, msg, fields); }
  void DPanic(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDPanic, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void DPanic(std::string_view msg, const std::vector<Field>& fields) const { Log(Level::kDPanic, msg, fields); }
  void Panic(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kPanic, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Panic(std::string_view msg, const std::vector<Field>& fields) const { Log(Level::kPanic, msg, fields); }
  // Logs, syncs and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    FatalSpan(msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  [[noreturn]] void Fatal(std::string_view msg, const std::vector<Field>& fields) const { FatalSpan(msg, fields); }

  // One entry at `level` (Fatal included: it does not exit from here).
  void Log(Level level, std::string_view msg, std::span<const Field> fields) const;

  // A child logger with context fields added after the existing ones.
  Logger With(std::initializer_list<Field> fields) const {
    return WithSpan(std::span<const Field>(fields.begin(), fields.size()));
  }
  Logger With(const std::vector<Field>& fields) const { return WithSpan(fields); }
  Logger WithSpan(std::span<const Field> fields) const;

  // A copy that takes entry times from `clock` (tests).
  Logger WithClock(Clock clock) const;

  bool Enabled(Level level) const { return core_->Enabled(level); }
  merrors::Status Sync() const { return core_->Sync(); }
  const std::shared_ptr<const Core>& core() const { return core_; }

 private:
  [[noreturn]] void FatalSpan(std::string_view msg, std::span<const Field> fields) const;

  std::shared_ptr<const Core> core_;
  std::shared_ptr<const Clock> clock_;  // null: the system clock
};

// A logger with the standard JSON encoder writing to `sink` from `level` on.
Logger NewLogger(std::shared_ptr<Sink> sink, Level level = Level::kInfo);

// Test loggers: every level from debug, lines captured in the sink (or the
// string). Pass a clock for fixed "ts" values.
Logger NewTestLogger(std::shared_ptr<MemorySink> sink, Clock clock = nullptr);
Logger NewTestLogger(std::string* out, Clock clock = nullptr);
// A clock that always gives `t`.
Clock FixedClock(std::chrono::system_clock::time_point t);

}  // namespace spedra::mlog
