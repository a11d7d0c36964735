/*
 * Turns time points into HTTP header dates and back, in whole seconds and UTC. Formatting fills a
 * fixed pattern from the broken-down time; parsing tries three layouts in turn, and the first one
 * that consumes the whole text wins.
 */
#include "pkg/mfsweb/http_time.h"

#include <time.h>

#include <array>
#include <cstdio>

namespace spedra::mfsweb {

std::string FormatHTTPTime(std::chrono::system_clock::time_point t) {
  // Rounds down, also before 1970: 1.9 s becomes 1 and -0.5 s becomes -1.
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  // strftime's names follow the locale; HTTP wants the English ones.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // tm_year counts from 1900, so 94 prints as 1994.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday)],
                tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text) {
  const std::string s(text);
  static constexpr std::array<const char*, 3> kLayouts = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123, the one to send
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* layout : kLayouts) {
    // A fresh tm for each layout, so that fields set by a failed one do not leak into the next.
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t secs = ::timegm(&tm);
    if (secs == static_cast<time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

}  // namespace spedra::mfsweb
