/*
 * Renders a parsed JSON value as the type name and the text that Go would give it. GoPrint starts
 * an empty string and hands it to AppendGoPrint, which writes scalars directly and calls itself
 * for the members of arrays and objects with the depth raised by one. GoTypeName looks at the
 * outermost value alone.
 */
#include "pkg/mtext/go_value.h"

#include <nlohmann/json.hpp>

#include "pkg/mtext/float.h"

namespace spedra::mtext {

namespace {
// Values nested deeper than this print as "..." there: the text only ever
// ends up in an error message, and a hostile document must not exhaust the
// stack.
constexpr int kMaxPrintDepth = 64;

void AppendGoPrint(std::string& out, const nlohmann::json& v, int depth) {
  // Only containers are cut off, since a scalar cannot recurse. The outermost value has depth 0,
  // so 65 nested arrays still open a bracket (depths 0 to 64) and the next one becomes the dots.
  if (depth > kMaxPrintDepth && (v.is_array() || v.is_object())) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers go through double as well, so those beyond 2^53 may print rounded.
      out += FormatFloatG(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      // Written without quotes or escapes, so the string "true" and the boolean print alike.
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        AppendGoPrint(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object keeps keys sorted byte-wise, as Go prints maps.
      out += "map[";
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        AppendGoPrint(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    // null lands here, and so would a binary or discarded value.
    default:
      out += "<nil>";
      return;
  }
}
}  // namespace

std::string GoTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

std::string GoPrint(const nlohmann::json& value) {
  std::string out;
  AppendGoPrint(out, value, 0);
  return out;
}

}  // namespace spedra::mtext
