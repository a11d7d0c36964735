// Log: the one-line JSON format of the service monitor, of the host before
// the agent's logger exists, and of the installer's commands.
//
//   utils::Log(sink, "run start", std::nullopt, {"pid", 4242, "cmd", "a b"});
//
// writes {"level":"info","ts":"2024-05-06T07:08:09+02:00","msg":"run start",
// "cmd":"a b","pid":4242} and a line break with one write. The elements
// alternate keys and values; a value may be a text, a number, a boolean, a
// list of texts or a point in time (a "ts" pair sets the line's time).
//
// Safe from any thread; Log holds no lock (one write per call).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mlog/sink.h"

namespace spedra::utils {

// One element of Log's key-value list.
struct LogValue {
  using Time = std::chrono::system_clock::time_point;
  std::variant<std::string, int64_t, double, bool, std::vector<std::string>, Time> v;
  LogValue(const char* s) : v(std::string(s)) {}               // NOLINT(google-explicit-constructor)
  LogValue(std::string s) : v(std::move(s)) {}                 // NOLINT(google-explicit-constructor)
  LogValue(std::string_view s) : v(std::string(s)) {}          // NOLINT(google-explicit-constructor)
  LogValue(int v_) : v(int64_t{v_}) {}                         // NOLINT(google-explicit-constructor)
  LogValue(int64_t v_) : v(v_) {}                              // NOLINT(google-explicit-constructor)
  LogValue(double v_) : v(v_) {}                               // NOLINT(google-explicit-constructor)
  LogValue(bool v_) : v(v_) {}                                 // NOLINT(google-explicit-constructor)
  LogValue(std::vector<std::string> v_) : v(std::move(v_)) {}  // NOLINT(google-explicit-constructor)
  LogValue(Time t) : v(t) {}                                   // NOLINT(google-explicit-constructor)
};

// The line Log writes, without writing it; `now` is the call's moment.
std::string FormatLogLine(std::string_view msg, const std::optional<merrors::Error>& err,
                          const std::vector<LogValue>& keyvalues, std::chrono::system_clock::time_point now);

void Log(mlog::Sink& w, std::string_view msg, const std::optional<merrors::Error>& err,
         const std::vector<LogValue>& keyvalues);

}  // namespace spedra::utils
