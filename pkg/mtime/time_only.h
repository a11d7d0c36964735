// TimeOnly: an instant of which only the clock time of day matters (the
// configuration's maintenance start). Written "15:04" (two-digit 24-hour
// hour and minute) in the value's own zone; read in the 24-hour form
// ("9:05", "15:04") or else the 12-hour form ("3:04PM", "12:00AM"), the
// result landing on today's local date in the local zone. The zero value
// writes "00:00".
//
// TimeOnly is a plain value: any number of threads may read the same one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mtime/time.h"

namespace spedra::mtime {

class TimeOnly {
 public:
  TimeOnly() = default;
  explicit TimeOnly(const Time& t) : t_(t) {}

  const Time& AsTime() const { return t_; }
  int Hour() const { return t_.Hour(); }
  int Minute() const { return t_.Minute(); }

  // "15:04".
  std::string String() const;
  std::string MarshalJSON() const;
  // A JSON string is read as above; a JSON number is nanoseconds since the
  // Unix epoch (date included) in the local zone; anything else fails with
  // "cannot parse %T:%v as time". On failure *this is unchanged.
  merrors::Status UnmarshalJSON(const nlohmann::json& value);
  merrors::Status UnmarshalJSONText(std::string_view json_text);

  bool operator==(const TimeOnly& o) const { return t_ == o.t_; }

 private:
  Time t_;
};

// Reads "15:04" or "3:04PM" and places it on the local date of `now`.
// When both forms fail, the 12-hour form's error is returned, e.g.
//   parsing time "24:00": hour out of range
merrors::Result<TimeOnly> ParseTimeOnly(std::string_view text, const Time& now);
inline merrors::Result<TimeOnly> ParseTimeOnly(std::string_view text) { return ParseTimeOnly(text, Now()); }

}  // namespace spedra::mtime
