/*
 * Decodes JSON text into an object, reads typed values from it and writes it back as text. The
 * typed getters share the caller's err: the first wrong type sets it, and later getters then
 * return their default at once, so a caller can make a run of reads and check err once at the end.
 * An absent name gives the default and no error. JSON hands the whole value to AppendJSON, which
 * calls itself for nested objects and arrays.
 */
#include "pkg/mjson/map.h"

#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "pkg/mtext/float.h"
#include "pkg/mtext/go_value.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtime/duration.h"

namespace spedra::mjson {

namespace {

// Numbers from JSON text become floats, as a generic decoder makes them.
void FloatNumbers(nlohmann::json& v) {
  if (v.is_number_integer()) {
    // Whole numbers beyond 2^53 may lose their last digits: 9007199254740993 becomes
    // 9007199254740992.
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& item : v) FloatNumbers(item);
  }
}

// The format must suit three arguments: quoted name, type and printed value. It is checked only at
// run time, where a bad one throws.
merrors::Error WrongType(std::string_view format, std::string_view name, const nlohmann::json& v) {
  return merrors::Error(fmt::format(fmt::runtime(format), mtext::Quote(name), mtext::GoTypeName(v), mtext::GoPrint(v)));
}

}  // namespace

merrors::Result<Map> Map::Decode(std::string_view text) {
  nlohmann::json v;
  try {
    std::istringstream in{std::string(text)};
    in >> v;  // reads one value and leaves the rest
  } catch (const nlohmann::json::exception& e) {
    // The message is passed as an argument because braces in it would otherwise be read as
    // placeholders.
    return merrors::Failf("{}", e.what());
  }
  // The text "null" gives a default Map, while arrays, strings and other scalars are refused
  // below.
  if (v.is_null()) return Map();
  if (!v.is_object()) return merrors::Failf("cannot decode {} into an object", mtext::GoTypeName(v));
  FloatNumbers(v);
  return Map(std::move(v));
}

// The pointer leads into value_, so it holds only while the map lives and the entry stays in
// place.
const nlohmann::json* Map::Find(std::string_view name) const {
  auto it = value_.find(name);
  return it == value_.end() ? nullptr : &*it;
}

std::string Map::Str(std::string_view name, std::string def, std::optional<merrors::Error>& err) const {
  if (err) return def;
  const nlohmann::json* v = Find(name);
  if (v == nullptr) return def;
  // A JSON null is present rather than absent, so it ends up here as a wrong type.
  if (!v->is_string()) {
    err = WrongType("{} should be a string, was {} {}", name, *v);
    return def;
  }
  return v->get<std::string>();
}

bool Map::Bool(std::string_view name, bool def, std::optional<merrors::Error>& err) const {
  if (err) return def;
  const nlohmann::json* v = Find(name);
  if (v == nullptr) return def;
  if (!v->is_boolean()) {
    err = WrongType("{} should be a boolean value, was {} {}", name, *v);
    return def;
  }
  return v->get<bool>();
}

int64_t Map::Int(std::string_view name, int64_t def, std::optional<merrors::Error>& err) const {
  if (err) return def;
  const nlohmann::json* v = Find(name);
  if (v == nullptr) return def;
  // Must come before the signed test, since is_number_integer also holds for unsigned values.
  // Decode leaves only floats, so both integer branches matter only for values that did not pass
  // through it.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // 9223372036854775808 is one too large and gives INT64_MIN, the same result as for a float
    // that does not fit.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (!v->is_number()) {
    err = WrongType("{} should be a number, was {} {}", name, *v);
    return def;
  }
  // Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. The negated range test that
  // follows also catches NaN, for which both comparisons are false.
  const double d = std::trunc(v->get<double>());
  // What a float-to-integer conversion gives on this hardware for values
  // that do not fit.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

double Map::Float64(std::string_view name, double def, std::optional<merrors::Error>& err) const {
  if (err) return def;
  const nlohmann::json* v = Find(name);
  if (v == nullptr) return def;
  if (!v->is_number()) {
    err = WrongType("{} should be a number, was {} {}", name, *v);
    return def;
  }
  return v->get<double>();
}

std::chrono::nanoseconds Map::Duration(std::string_view name, std::chrono::nanoseconds def,
                                       std::optional<merrors::Error>& err) const {
  if (err) return def;
  const nlohmann::json* v = Find(name);
  if (v == nullptr) return def;
  if (v->is_string()) {
    // A string that does not parse falls through to the same error as a wrong type. A bare number
    // such as 5 is refused too.
    if (auto d = mtime::ParseDuration(v->get<std::string>())) return std::chrono::nanoseconds(d->Nanoseconds());
  }
  err = WrongType("{} should be a duration, was {} {}", name, *v);
  return def;
}

void AppendJSON(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: byte order
        if (!first) out += ',';
        first = false;
        mtext::AppendJSONString(out, it.key());
        out += ':';
        AppendJSON(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        AppendJSON(out, v[i]);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      mtext::AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no way to write NaN or an infinity.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      const double a = std::fabs(d);
      // Very small and very large values take the exponent form: 1e-7 and 1e21 do, 1e-6 and 1e20
      // do not. Zero is excluded by name, as it would otherwise count as very small.
      out += (a != 0 && (a < 1e-6 || a >= 1e21)) ? mtext::FormatFloat(d, 'e', -1) : mtext::FormatFloat(d, 'f', -1);
      return;
    }
    default:
      out += "null";
  }
}

std::string Map::JSON() const {
  std::string out;
  AppendJSON(out, value_);
  return out;
}

}  // namespace spedra::mjson
