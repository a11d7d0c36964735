/*
 * Reads and writes a clock time as text and JSON: UnmarshalJSONText parses and hands over to
 * UnmarshalJSON, which sends strings to ParseTimeOnly and numbers to Time.
 */
#include "pkg/mtime/time_only.h"

#include <nlohmann/json.hpp>

#include "pkg/mtext/go_value.h"
#include "pkg/mtime/layout_parse.h"

namespace spedra::mtime {

std::string TimeOnly::String() const { return FormatClock(t_); }

std::string TimeOnly::MarshalJSON() const { return "\"" + FormatClock(t_) + "\""; }

merrors::Status TimeOnly::UnmarshalJSON(const nlohmann::json& value) {
  if (value.is_string()) {
    auto t = ParseTimeOnly(value.get_ref<const std::string&>());
    if (!t) return merrors::Fail(t.error());
    *this = *t;
    return {};
  }
  if (value.is_number()) {
    Time t;
    if (auto st = t.UnmarshalJSON(value); !st) return st;
    t_ = t;
    return {};
  }
  return merrors::Failf("cannot parse {}:{} as time", mtext::GoTypeName(value), mtext::GoPrint(value));
}

merrors::Status TimeOnly::UnmarshalJSONText(std::string_view json_text) {
  // With exceptions off, malformed text comes back as a discarded value, which must be caught
  // before UnmarshalJSON inspects it.
  nlohmann::json v = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return merrors::Failf("invalid JSON for time: {}", json_text);
  return UnmarshalJSON(v);
}

merrors::Result<TimeOnly> ParseTimeOnly(std::string_view text, const Time& now) {
  auto f = internal::ParseLayout("15:04", text);
  if (!f) {
    f = internal::ParseLayout("3:04PM", text);
    if (!f) return merrors::Fail(f.error());
  }
  // The date is that of `now` in the local zone: 23:30 UTC at an offset of +02:00 already belongs
  // to the next day.
  const Time today = now.Local();
  return TimeOnly(Date(today.Year(), today.Month(), today.Day(), f->hour, f->min, f->sec, f->nsec, Zone::kLocal));
}

}  // namespace spedra::mtime
