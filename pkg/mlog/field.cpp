/*
 * Builds the Field values that the encoder later turns into JSON members. A maker copies the key,
 * sets the type tag and fills only the slots that AppendField reads for that tag, so a tag and its
 * slots have to change together on both sides. The Err and NamedErr overloads reduce errors to
 * plain text fields, or to Skip when there is nothing to report.
 */
#include "pkg/mlog/field.h"

namespace spedra::mlog {

namespace {
Field Make(std::string_view key, FieldType type) {
  Field f;
  f.key = std::string(key);
  f.type = type;
  return f;
}
}  // namespace

Field String(std::string_view key, std::string_view value) {
  Field f = Make(key, FieldType::kString);
  f.text = std::string(value);
  return f;
}

Field Int(std::string_view key, int64_t value) {
  Field f = Make(key, FieldType::kInt);
  f.int_value = value;
  return f;
}

Field Uint(std::string_view key, uint64_t value) {
  Field f = Make(key, FieldType::kUint);
  f.uint_value = value;
  return f;
}

Field Float(std::string_view key, double value) {
  Field f = Make(key, FieldType::kFloat);
  f.float_value = value;
  return f;
}

Field Bool(std::string_view key, bool value) {
  Field f = Make(key, FieldType::kBool);
  f.int_value = value ? 1 : 0;
  return f;
}

Field Dur(std::string_view key, std::chrono::nanoseconds value) {
  Field f = Make(key, FieldType::kDuration);
  f.int_value = value.count();
  return f;
}

Field TimeField(std::string_view key, std::chrono::system_clock::time_point value) {
  Field f = Make(key, FieldType::kTime);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(value.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Keeps the nanoseconds within 0 to 999999999 for times before 1970: -1500000000 ns divides into
  // -1 and -500000000, which is stored as -2 and 500000000.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  f.int_value = secs;
  f.uint_value = static_cast<uint64_t>(rem);
  return f;
}

Field TimeFieldInZone(std::string_view key, std::chrono::system_clock::time_point value, int32_t offset_seconds) {
  // The instant is stored just as for local time; only the tag and the offset make the encoder
  // print another zone.
  Field f = TimeField(key, value);
  f.type = FieldType::kTimeZoned;
  f.aux = offset_seconds;
  return f;
}

Field Err(const merrors::Error& err) { return NamedErr("error", err); }

Field Err(const std::optional<merrors::Error>& err) { return NamedErr("error", err); }

Field Err(const merrors::Status& status) {
  if (status) return Skip();
  return NamedErr("error", status.error());
}

Field Err(const merrors::ErrSlice& errs) {
  if (errs.Empty()) return Skip();
  return String("error", errs.String());
}

// The message is copied now, so the field does not need the error to live on.
Field NamedErr(std::string_view key, const merrors::Error& err) { return String(key, err.Message()); }

Field NamedErr(std::string_view key, const std::optional<merrors::Error>& err) {
  if (!err) return Skip();
  // `*err` selects the overload for a plain Error, so this is not a recursion.
  return NamedErr(key, *err);
}

Field Strings(std::string_view key, std::vector<std::string> values) {
  Field f = Make(key, FieldType::kStrings);
  // Copies of the field share this one list.
  f.strings = std::make_shared<const std::vector<std::string>>(std::move(values));
  return f;
}

Field Raw(std::string_view key, std::string json_text) {
  Field f = Make(key, FieldType::kRaw);
  f.text = std::move(json_text);
  return f;
}

Field Marshal(std::string_view key, std::function<merrors::Result<std::string>()> marshal) {
  Field f = Make(key, FieldType::kMarshal);
  // Only stored here; it runs each time the field is encoded, so whatever it captures must stay
  // valid until then.
  f.marshal = std::make_shared<const std::function<merrors::Result<std::string>()>>(std::move(marshal));
  return f;
}

Field Skip() { return Field{}; }

}  // namespace spedra::mlog
