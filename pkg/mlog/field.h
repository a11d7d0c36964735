// Typed key-value fields of a log entry.
//
// A Field is an immutable value made by one of the maker functions below
// (String, Int, Dur, Err, ...). Copies are cheap enough to pass by value
// and may be shared between threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::mlog {

enum class FieldType : uint8_t {
  kSkip,       // writes nothing (an absent error)
  kString,     // text
  kInt,        // int_value
  kUint,       // uint_value
  kFloat,      // float_value
  kBool,       // int_value != 0
  kDuration,   // int_value nanoseconds, written as float seconds
  kTime,       // int_value Unix seconds, uint_value nanoseconds; local time
  kTimeZoned,  // the same, written in the zone offset aux (seconds east)
  kStrings,    // strings
  kRaw,        // text is pre-encoded JSON, written unchanged
  kMarshal,    // marshal() gives the JSON text, or an error
};

struct Field {
  std::string key;
  FieldType type = FieldType::kSkip;
  std::string text;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  int64_t aux = 0;
  std::shared_ptr<const std::vector<std::string>> strings;
  std::shared_ptr<const std::function<merrors::Result<std::string>()>> marshal;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, int64_t value);
Field Uint(std::string_view key, uint64_t value);
Field Float(std::string_view key, double value);
Field Bool(std::string_view key, bool value);
// A duration, written as floating-point seconds (1.5, 0.001, 60).
Field Dur(std::string_view key, std::chrono::nanoseconds value);
// Anything with Nanoseconds() (mtime::Duration).
template <typename D>
requires requires(const D& d) {
  { d.Nanoseconds() } -> std::convertible_to<int64_t>;
}
Field Dur(std::string_view key, const D& value) {
  return Dur(key, std::chrono::nanoseconds(static_cast<int64_t>(value.Nanoseconds())));
}
// A time point, written in the logger's time encoding in local time.
Field TimeField(std::string_view key, std::chrono::system_clock::time_point value);
// A time point written in a fixed zone offset (seconds east of UTC).
Field TimeFieldInZone(std::string_view key, std::chrono::system_clock::time_point value, int32_t offset_seconds);
// Anything shaped like mtime::Time (Unix(), Nanosecond(), OffsetSeconds()),
// written in its own zone offset.
template <typename T>
requires requires(const T& t) {
  { t.Unix() } -> std::convertible_to<int64_t>;
  { t.Nanosecond() } -> std::convertible_to<int64_t>;
  { t.OffsetSeconds() } -> std::convertible_to<int32_t>;
}
Field TimeField(std::string_view key, const T& t) {
  Field f = TimeFieldInZone(key, {}, static_cast<int32_t>(t.OffsetSeconds()));
  f.int_value = static_cast<int64_t>(t.Unix());
  f.uint_value = static_cast<uint64_t>(t.Nanosecond());
  return f;
}
// An error's message under "error".
Field Err(const merrors::Error& err);
// An error under "error", nothing at all when there is none.
Field Err(const std::optional<merrors::Error>& err);
Field Err(const merrors::Status& status);
// Several errors as one text; nothing when the slice is empty.
Field Err(const merrors::ErrSlice& errs);
Field NamedErr(std::string_view key, const merrors::Error& err);
Field NamedErr(std::string_view key, const std::optional<merrors::Error>& err);
// A JSON array of texts.
Field Strings(std::string_view key, std::vector<std::string> values);
// Pre-encoded JSON (an object, array, number ...), written unchanged; the
// caller vouches for its validity.
Field Raw(std::string_view key, std::string json_text);
// A value encoded lazily when the entry is written. When `marshal` fails
// the line carries "<key>Error" with the failure's text instead.
Field Marshal(std::string_view key, std::function<merrors::Result<std::string>()> marshal);
// A field that writes nothing.
Field Skip();

}  // namespace spedra::mlog
