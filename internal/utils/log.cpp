/*
 * Turns a message, an optional error and a flat key-value list into one JSON line. FormatLogLine
 * first renders each value to JSON text in a sorted map and settles the line's time, then writes
 * the fixed fields followed by the pairs. Log supplies the current time and passes the finished
 * line to the sink. No state is kept between calls.
 */
#include "internal/utils/log.h"

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"

namespace spedra::utils {

namespace {

// Gives local time in whole seconds with its UTC offset: 7200 s becomes "+02:00", and zero becomes
// "Z".
std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is printed separately, so the division needs the magnitude: -12600 s gives 3 h and 30
  // min, printed as "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// The value as JSON; texts with the HTML-safe escaping.
std::string JSONValue(const LogValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return mtext::JSONString(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ",";
            mtext::AppendJSONString(out, v[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, LogValue::Time>) {
          return "\"" + TimeText(v) + "\"";
        } else {
          // Only int64_t and double reach this branch; both are written without quotes.
          return fmt::format("{}", v);
        }
      },
      value.v);
}

// The plain printed form, as in the odd-list message.
std::string PlainValue(const LogValue& value) {
  // Used for keys and the odd-list message, so texts stay unquoted here; keys are escaped later,
  // when the line is assembled.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return "[" + fmt::format("{}", fmt::join(v, " ")) + "]";
        } else if constexpr (std::is_same_v<T, LogValue::Time>) {
          return TimeText(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value.v);
}

}  // namespace

std::string FormatLogLine(std::string_view msg, const std::optional<merrors::Error>& err,
                          const std::vector<LogValue>& keyvalues, std::chrono::system_clock::time_point now) {
  std::map<std::string, std::string> pairs;  // sorted by key bytes, later pairs win
  std::chrono::system_clock::time_point ts = now;
  // An odd list cannot be paired reliably, so no element is used as a key. The whole list goes
  // into one text instead: {"pid"} gives len(keyvalues)==1 keyvalues==[pid].
  if (keyvalues.size() % 2 != 0) {
    std::vector<std::string> printed;
    for (const auto& v : keyvalues) printed.push_back(PlainValue(v));
    pairs["keyvalues"] = mtext::JSONString(
        fmt::format("programmer error; keyvalues len should be even: len(keyvalues)=={} keyvalues==[{}]",
                    keyvalues.size(), fmt::join(printed, " ")));
  } else {
    for (size_t i = 0; i < keyvalues.size(); i += 2) {
      const std::string key = PlainValue(keyvalues[i]);
      // Only a point in time replaces the line's time and leaves the pairs; the last one wins. A
      // "ts" of another type stays an ordinary pair.
      if (key == "ts") {
        if (const auto* t = std::get_if<LogValue::Time>(&keyvalues[i + 1].v)) {
          ts = *t;
          continue;
        }
      }
      pairs[key] = JSONValue(keyvalues[i + 1]);
    }
  }
  std::string line = "{\"level\":";
  line += err ? "\"error\"" : "\"info\"";
  line += ",\"ts\":" + mtext::Quote(TimeText(ts)) + ",\"msg\":" + mtext::Quote(msg);
  if (err) line += ",\"error\":" + mtext::Quote(err->Message());
  // The values are already JSON text and are added unchanged; escaping them again would corrupt
  // them.
  for (const auto& [k, v] : pairs) {
    line += ",";
    mtext::AppendJSONString(line, k);
    line += ":" + v;
  }
  line += "}\n";
  return line;
}

// The result of the write is discarded, so a caller does not learn whether it succeeded.
void Log(mlog::Sink& w, std::string_view msg, const std::optional<merrors::Error>& err,
         const std::vector<LogValue>& keyvalues) {
  (void)w.Write(FormatLogLine(msg, err, keyvalues, std::chrono::system_clock::now()));
}

}  // namespace spedra::utils
