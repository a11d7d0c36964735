/*
 * Builds one JSON log line by appending text straight to a string, without a JSON tree in between.
 * EncodeEntry writes the entry's own members, splices in the context that AddFields has already
 * encoded, then adds the entry's fields through AppendField. Commas are not tracked in any state:
 * AppendKey derives them from the last character of the output, so the buffer has to hold an open
 * object when a member is appended. Keys and texts pass through AppendQuoted, whereas raw and
 * marshalled JSON is copied as it stands.
 */
#include "pkg/mlog/encoder.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cmath>

namespace spedra::mlog {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not start one (Go's decoding rules: no overlong forms,
// no surrogates, nothing above U+10FFFF).
size_t ValidUTF8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte is read without a length check, so `s` must not be empty.
  unsigned char c = b(0);
  // The length test comes first, so a sequence cut off at the end of the text counts as invalid
  // and is not read past its end.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // Some lead bytes narrow the range of the second byte. E0 80 80 would be an overlong form, so
    // E0 needs at least A0; ED A0 80 would be a surrogate, so ED allows at most 9F.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs at least 90 to rule out overlong forms, and F4 allows at most 8F because F4 90 80
    // 80 would be U+110000.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  // ASCII bytes end up here with 0 too, so the caller has to deal with them first, as
  // AppendEscaped does.
  return 0;
}

// A string value ends with its closing quote, so a brace or bracket as the last character of its
// text is not mistaken for an opening one.
void AppendComma(std::string& out) {
  if (!out.empty() && out.back() != '{' && out.back() != '[') out.push_back(',');
}

void AppendKey(std::string& out, std::string_view key) {
  AppendComma(out);
  AppendQuoted(out, key);
  out.push_back(':');
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '\\' && c != '"') {
        // Copy a run of plain ASCII at once.
        size_t j = i + 1;
        while (j < text.size()) {
          unsigned char d = static_cast<unsigned char>(text[j]);
          if (d < 0x20 || d >= 0x80 || d == '\\' || d == '"') break;
          ++j;
        }
        out.append(text.data() + i, j - i);
        i = j;
        continue;
      }
      switch (c) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    size_t n = ValidUTF8Length(text.substr(i));
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

void AppendFloat(std::string& out, double value) {
  // JSON has no literals for NaN and the infinities, hence the quoted texts.
  if (std::isnan(value)) {
    out.append("\"NaN\"");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    // Fixed notation with the shortest digits that read back exactly; the
    // longest such text (DBL_MAX) has 309 digits.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

namespace {
void SplitTimePoint(std::chrono::system_clock::time_point t, int64_t* secs, int64_t* nanos) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  *secs = ns / 1000000000;
  *nanos = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. For -1
  // ns the pair 0 and -1 becomes -1 and 999999999, the same instant with nanoseconds that can be
  // printed.
  if (*nanos < 0) {
    *nanos += 1000000000;
    --*secs;
  }
}
}  // namespace

void AppendUnixTimeInZone(std::string& out, int64_t unix_seconds, int64_t nanoseconds, int32_t offset_seconds) {
  // Shifting the seconds by the offset and splitting the result as UTC gives the wall clock of
  // that zone, whatever the time zone of the process.
  time_t local = static_cast<time_t>(unix_seconds + offset_seconds);
  struct tm tm {};
  gmtime_r(&local, &tm);
  // Milliseconds are cut off, not rounded: 42999999 ns prints as 042.
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nanoseconds / 1000000));
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  // An offset of -12600 seconds gives -210 minutes, written as -0330. The sign is taken off first,
  // since dividing a negative number would put a minus into both parts.
  int minutes = offset_seconds / 60;
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
}

void AppendUnixTime(std::string& out, int64_t unix_seconds, int64_t nanoseconds) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // Needed only for the offset in force at that moment, so daylight saving time is taken into
  // account.
  localtime_r(&tt, &tm);
  AppendUnixTimeInZone(out, unix_seconds, nanoseconds, static_cast<int32_t>(tm.tm_gmtoff));
}

void AppendTimeInZone(std::string& out, std::chrono::system_clock::time_point t, int32_t offset_seconds) {
  int64_t secs, nanos;
  SplitTimePoint(t, &secs, &nanos);
  AppendUnixTimeInZone(out, secs, nanos, offset_seconds);
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  int64_t secs, nanos;
  SplitTimePoint(t, &secs, &nanos);
  AppendUnixTime(out, secs, nanos);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

void AppendField(std::string& out, const Field& field) {
  switch (field.type) {
    case FieldType::kSkip:
      return;
    case FieldType::kString:
      AppendKey(out, field.key);
      AppendQuoted(out, field.text);
      return;
    case FieldType::kInt:
      AppendKey(out, field.key);
      fmt::format_to(std::back_inserter(out), "{}", field.int_value);
      return;
    case FieldType::kUint:
      AppendKey(out, field.key);
      fmt::format_to(std::back_inserter(out), "{}", field.uint_value);
      return;
    case FieldType::kFloat:
      AppendKey(out, field.key);
      AppendFloat(out, field.float_value);
      return;
    case FieldType::kBool:
      AppendKey(out, field.key);
      out.append(field.int_value != 0 ? "true" : "false");
      return;
    case FieldType::kDuration:
      AppendKey(out, field.key);
      AppendFloat(out, static_cast<double>(field.int_value) / 1e9);
      return;
    case FieldType::kTime:
    case FieldType::kTimeZoned: {
      AppendKey(out, field.key);
      out.push_back('"');
      const int64_t nanos = static_cast<int64_t>(field.uint_value);
      if (field.type == FieldType::kTime) {
        AppendUnixTime(out, field.int_value, nanos);
      } else {
        AppendUnixTimeInZone(out, field.int_value, nanos, static_cast<int32_t>(field.aux));
      }
      out.push_back('"');
      return;
    }
    case FieldType::kStrings:
      AppendKey(out, field.key);
      out.push_back('[');
      if (field.strings) {
        bool first = true;
        for (const auto& s : *field.strings) {
          if (!first) out.push_back(',');
          first = false;
          AppendQuoted(out, s);
        }
      }
      out.push_back(']');
      return;
    case FieldType::kRaw:
      AppendKey(out, field.key);
      // Empty text becomes null, because a key without a value would make the whole line invalid
      // JSON.
      out.append(field.text.empty() ? "null" : field.text);
      return;
    case FieldType::kMarshal: {
      // The function runs before the key is written, since its outcome decides which key the line
      // gets.
      merrors::Result<std::string> text = field.marshal ? (*field.marshal)() : merrors::Result<std::string>("null");
      if (text) {
        AppendKey(out, field.key);
        out.append(text->empty() ? "null" : *text);
      } else {
        AppendKey(out, field.key + "Error");
        AppendQuoted(out, text.error().Message());
      }
      return;
    }
  }
}

JSONEncoder::JSONEncoder(EncoderConfig config) : config_(std::make_shared<const EncoderConfig>(std::move(config))) {}

std::unique_ptr<Encoder> JSONEncoder::Clone() const { return std::make_unique<JSONEncoder>(*this); }

// Context is encoded once, here, and not per entry: a marshal function among these fields runs
// now, and its result is repeated on each line written later.
void JSONEncoder::AddFields(std::span<const Field> fields) {
  // Encode after a placeholder brace so that AppendField puts the commas.
  std::string buf = "{";
  for (const Field& f : fields) AppendField(buf, f);
  // Nothing is added when every field was skipped. Otherwise the brace gives way to a comma: with
  // context ,"a":1 and a new field b of 2, buf is {"b":2 and the context becomes ,"a":1,"b":2.
  if (buf.size() > 1) {
    context_.push_back(',');
    context_.append(buf, 1);
  }
}

merrors::Status JSONEncoder::EncodeEntry(const Entry& entry, std::span<const Field> fields, std::string& out) const {
  const EncoderConfig& c = *config_;
  // A separate buffer leaves `out` untouched until the line is complete, and lets AppendComma see
  // this line's brace instead of whatever `out` already holds.
  std::string line;
  line.reserve(128 + context_.size());
  line.push_back('{');
  if (!c.level_key.empty()) {
    AppendKey(line, c.level_key);
    AppendQuoted(line, LevelName(entry.level));
  }
  if (!c.time_key.empty()) {
    AppendKey(line, c.time_key);
    line.push_back('"');
    AppendTime(line, entry.time);
    line.push_back('"');
  }
  if (!entry.logger_name.empty() && !c.name_key.empty()) {
    AppendKey(line, c.name_key);
    AppendQuoted(line, entry.logger_name);
  }
  if (!entry.caller.empty() && !c.caller_key.empty()) {
    AppendKey(line, c.caller_key);
    AppendQuoted(line, entry.caller);
  }
  if (!c.message_key.empty()) {
    AppendKey(line, c.message_key);
    AppendQuoted(line, entry.message);
  }
  if (!context_.empty()) {
    // context_ starts with a comma; the object may still be empty.
    line.append(line.size() == 1 ? std::string_view(context_).substr(1) : std::string_view(context_));
  }
  for (const Field& f : fields) AppendField(line, f);
  if (!entry.stack.empty() && !c.stacktrace_key.empty()) {
    AppendKey(line, c.stacktrace_key);
    AppendQuoted(line, entry.stack);
  }
  line.push_back('}');
  line.append(c.line_ending);
  out.append(line);
  return {};
}

}  // namespace spedra::mlog
