// LineThrottle: at most one log line per interval for each kind of event,
// for events a peer can cause at any rate (refused connections, requests
// refused for want of threads or over a limit): a flood of them must not
// flood the log, nor fill its disk. A line that goes out carries the
// number of events it stands for in the field "refused".
//
//   mlog::LineThrottle refusals(std::chrono::seconds(1));
//   refusals.Error(logger, "connection refused", {mlog::Err(err)});
//
// Kinds are told apart by their message, so messages must come from a
// fixed set (never from peer input). Thread-safety: Error may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mlog/field.h"
#include "pkg/mlog/logger.h"
#include "pkg/msync/mutex.h"

namespace spedra::mlog {

class LineThrottle {
 public:
  explicit LineThrottle(std::chrono::nanoseconds interval) : interval_(interval) {}
  LineThrottle(const LineThrottle&) = delete;
  LineThrottle& operator=(const LineThrottle&) = delete;

  // Logs `msg` at error level with `fields` and "refused" (the events of
  // that message since its last line, this one included) when its last
  // line is at least the interval old; otherwise only counts the event.
  // True when the line went out.
  bool Error(const Logger& logger, std::string_view msg, std::vector<Field> fields);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last;
    int64_t events = 0;
    bool logged = false;
  };
  const std::chrono::nanoseconds interval_;
  msync::Mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_ SPEDRA_GUARDED_BY(mu_);
};

}  // namespace spedra::mlog
