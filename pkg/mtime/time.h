// Time: an instant (Unix seconds and nanoseconds) together with the zone
// offset it is shown in, the way Go's time.Time carries its location. The
// zone is UTC, the process's local zone (looked up with localtime_r, so TZ
// is honoured; call LocalZoneChanged() after changing TZ), or a fixed offset (from a
// parsed text whose offset is not the local one at that instant).
//
// Text and JSON form: RFC 3339 with up to nine fraction digits, trailing
// zeros dropped, "Z" for a zero offset ("2021-03-04T05:06:07.5Z"). The zero
// Time is Go's: 0001-01-01T00:00:00Z.
//
// Time is a plain value: any number of threads may read the same one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace spedra::mtime {

enum class Zone : uint8_t {
  kUTC,
  kLocal,
  kFixed,  // a fixed offset that is not the local zone
};

class Time {
 public:
  // Go's zero time, 0001-01-01 00:00:00 UTC.
  Time();

  // The instant at Unix time sec + nsec nanoseconds (nsec may be outside
  // [0, 1e9)), shown in the given zone. For kFixed, offset_seconds is used;
  // otherwise it is ignored.
  static Time FromUnix(int64_t sec, int64_t nsec, Zone zone = Zone::kLocal, int offset_seconds = 0);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  // Instant accessors.
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  // Nanoseconds since the epoch, saturating outside about years 1678-2262.
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystemClock() const;

  // Civil fields in the value's own zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  Zone GetZone() const { return zone_; }
  // Seconds east of UTC.
  int OffsetSeconds() const { return offset_; }
  bool IsZero() const;

  // The same instant shown in another zone.
  Time UTC() const;
  Time Local() const;
  Time InFixedZone(int offset_seconds) const;

  Time Add(Duration d) const;
  // t - u, saturating at the Duration range.
  Duration Sub(const Time& u) const;
  // Adds years, months and days to the civil date, normalising as Go's
  // AddDate does (Oct 31 + 1 month is Dec 1).
  Time AddDate(int years, int months, int days) const;

  bool Before(const Time& u) const;
  bool After(const Time& u) const;
  // Same instant, whatever the zones.
  bool Equal(const Time& u) const;
  // Comparisons order by instant and ignore the zone.
  bool operator==(const Time& u) const { return Equal(u); }
  std::strong_ordering operator<=>(const Time& u) const;

  // RFC 3339 with nanoseconds, trailing zeros trimmed.
  std::string String() const;
  // String() as a JSON string.
  std::string MarshalJSON() const;
  // A JSON string is RFC 3339 (parse error returned unchanged); a JSON
  // number is nanoseconds since the Unix epoch, shown in the local zone;
  // anything else fails with "cannot parse %T:%v as time". On failure
  // *this is unchanged.
  merrors::Status UnmarshalJSON(const nlohmann::json& value);
  merrors::Status UnmarshalJSONText(std::string_view json_text);

 private:
  int64_t sec_;     // Unix seconds
  int32_t nsec_;    // [0, 1e9)
  int32_t offset_;  // seconds east of UTC
  Zone zone_;
};

// The current time in the local zone.
Time Now();
// Now().Sub(t) and t.Sub(Now()). Wall-clock based: for measuring elapsed
// time across clock changes use std::chrono::steady_clock instead.
Duration Since(const Time& t);
Duration Until(const Time& t);
// The local time at Unix time sec + nsec.
inline Time Unix(int64_t sec, int64_t nsec) { return Time::FromUnix(sec, nsec, Zone::kLocal); }
// The civil time given (fields may be out of range and are normalised) in
// UTC or the local zone; kFixed uses offset_seconds.
Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone, int offset_seconds = 0);
// The local zone's offset (seconds east of UTC) in effect at a Unix time.
int LocalOffsetAt(int64_t unix_sec);
// Re-reads TZ (tzset) and forgets every offset looked up before: call it
// after changing TZ.
void LocalZoneChanged();

// Go's layouts, written by name.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLogTimeLayout = "2006-01-02T15:04:05.000Z0700";

// "2006-01-02T15:04:05Z07:00": no fraction.
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": fraction trimmed of zeros.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05.000Z0700": milliseconds (truncated), then "Z" or
// the offset as a sign and four digits.
std::string FormatLogTime(const Time& t);
// "15:04" in the value's own zone.
std::string FormatClock(const Time& t);

// Parses RFC 3339 with an optional fraction (point or comma) and "Z" or a
// numeric offset. An offset equal to the local zone's at that instant gives
// a local time; "Z" gives UTC. Errors read as Go's, for example
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
merrors::Result<Time> ParseRFC3339(std::string_view text);

// Writes String().
std::ostream& operator<<(std::ostream& os, const Time& t);

}  // namespace spedra::mtime

template <>
struct fmt::formatter<spedra::mtime::Time> : fmt::formatter<std::string_view> {
  auto format(const spedra::mtime::Time& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
