// The JSON line encoder of the logger and the text helpers it is made of.
//
// An Encoder turns one entry and its fields into one JSON line. It may
// carry context fields (added with AddFields on a clone), which are written
// after "msg" and before the entry's own fields. An encoder is not changed
// once it is shared: EncodeEntry is const and may be called from many
// threads at once; AddFields is only for a fresh clone that no other
// thread sees yet.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mlog/field.h"
#include "pkg/mlog/level.h"

namespace spedra::mlog {

// One log entry as the cores see it. Empty texts mean "absent".
struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;
  std::string_view message;
  std::string_view caller;
  std::string_view stack;
};

// Keys of the entry's own members; an empty key leaves the member out.
struct EncoderConfig {
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "ts";
  std::string name_key = "logger";
  std::string caller_key = "caller";
  std::string stacktrace_key = "stacktrace";
  std::string line_ending = "\n";
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // A copy with the same configuration and context fields.
  virtual std::unique_ptr<Encoder> Clone() const = 0;
  // Appends context fields; only on an encoder no other thread uses yet.
  virtual void AddFields(std::span<const Field> fields) = 0;
  // Appends the whole line, line ending included, to `out`. On failure
  // `out` is left as it was.
  virtual merrors::Status EncodeEntry(const Entry& entry, std::span<const Field> fields, std::string& out) const = 0;
};

// The standard encoder: members in the order level, ts, logger, caller,
// msg, context fields, entry fields, stacktrace; no blanks between them.
class JSONEncoder : public Encoder {
 public:
  explicit JSONEncoder(EncoderConfig config = {});
  std::unique_ptr<Encoder> Clone() const override;
  void AddFields(std::span<const Field> fields) override;
  merrors::Status EncodeEntry(const Entry& entry, std::span<const Field> fields, std::string& out) const override;

 private:
  std::shared_ptr<const EncoderConfig> config_;
  std::string context_;  // ,"k":v ... of the context fields
};

// Appends `,"key":value` for one field (the comma only when `out` does not
// end with '{').
void AppendField(std::string& out, const Field& field);
// The logger's string escaping, without the quotes: '"' and '\\' escaped,
// \n \r \t, other bytes below 0x20 as \u00XX, each byte of invalid UTF-8 as
// \ufffd; everything else (HTML characters and U+2028 included) unchanged.
void AppendEscaped(std::string& out, std::string_view text);
// The same, in double quotes.
void AppendQuoted(std::string& out, std::string_view text);
// A floating-point number in the shortest fixed form that reads back
// exactly (1.5, 0.001, 60, 1e21 as 1000000000000000000000); NaN and the
// infinities as the strings "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double value);
// The time encoding: 2024-03-05T14:07:09.042+0100 in local time, or
// ...Z when the zone offset is zero.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
// The same in a fixed offset (seconds east of UTC).
void AppendTimeInZone(std::string& out, std::chrono::system_clock::time_point t, int32_t offset_seconds);
// The same from Unix seconds and nanoseconds (any year).
void AppendUnixTimeInZone(std::string& out, int64_t unix_seconds, int64_t nanoseconds, int32_t offset_seconds);
void AppendUnixTime(std::string& out, int64_t unix_seconds, int64_t nanoseconds);
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace spedra::mlog
