/*
 * Produces JSON text in two ways that share QuoteString. EncodeValue walks a generic value
 * recursively through Append and can fail; ObjectWriter grows one object from "{" as members are
 * added, and Finish supplies the closing brace. The choice of HTML escaping is handed down to each
 * string and key, and is carried out by undoing escapes after mtext has quoted the text.
 */
#include "internal/zdxcli/json_text.h"

#include <cmath>

#include "pkg/mtext/float.h"
#include "pkg/mtext/json_string.h"

namespace spedra::zdxcli {
namespace {

// mtext writes Go's HTML-safe escaping; without HTML escaping the three
// escapes of <, > and & go back to the characters. A backslash always
// starts an escape there, so walking escape by escape finds only those.
std::string UnescapeHTML(const std::string& quoted) {
  // The result is never longer than the input, as a six-character escape shrinks to one character.
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out.push_back(quoted[i]);
      continue;
    }
    std::string_view esc(quoted.data() + i, std::min<size_t>(6, quoted.size() - i));
    if (esc == "\\u003c") {
      out.push_back('<');
    } else if (esc == "\\u003e") {
      out.push_back('>');
    } else if (esc == "\\u0026") {
      out.push_back('&');
    } else {
      out.push_back('\\');
      out.push_back(quoted[++i]);
      continue;
    }
    // Five here and one from the loop step over the six characters of the escape.
    i += 5;
  }
  return out;
}

merrors::Result<std::string> FormatNumber(double f) {
  if (std::isnan(f) || std::isinf(f)) {
    return merrors::Failf("json: unsupported value: {}", mtext::FormatFloatG(f));
  }
  const double a = std::fabs(f);
  // Zero is tested first because it is below 1e-6 yet must be written plainly. The lower bound
  // itself stays in plain form, while 1e21 already takes the exponent.
  const char format = a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f';
  std::string s = mtext::FormatFloat(f, format, -1);
  if (format == 'e') {
    // Go writes 1e-07 as 1e-7.
    const size_t n = s.size();
    // For "1e-07" n is 5, so index 3, the "0", is removed. "1e-10" has a "1" there and is left
    // alone.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Appends to `out` as it goes, so a failure deep inside leaves partial text behind; EncodeValue
// then returns the error and drops that text.
merrors::Status Append(std::string& out, const nlohmann::json& v, bool escape_html) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    // Kept apart from the signed case because values above the int64_t maximum, such as
    // 18446744073709551615, fit only in uint64_t.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float: {
      auto text = FormatNumber(v.get<double>());
      if (!text) return merrors::Fail(text.error());
      out += *text;
      return {};
    }
    case nlohmann::json::value_t::string:
      out += QuoteString(v.get_ref<const std::string&>(), escape_html);
      return {};
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = Append(out, item, escape_html); !st) return st;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += QuoteString(key, escape_html);
        out += ':';
        if (auto st = Append(out, item, escape_html); !st) return st;
      }
      out += '}';
      return {};
    }
    // Parsing JSON text does not give this type, but a value built in code can hold it.
    case nlohmann::json::value_t::binary:
      return merrors::Failf("json: unsupported type: binary");
  }
  return {};
}

}  // namespace

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string quoted = mtext::JSONString(s);
  return escape_html ? quoted : UnescapeHTML(quoted);
}

merrors::Result<std::string> EncodeValue(const nlohmann::json& value, bool escape_html) {
  std::string out;
  if (auto st = Append(out, value, escape_html); !st) return merrors::Fail(st.error());
  return out;
}

void ObjectWriter::Key(std::string_view key) {
  // The text starts as "{", so a size above 1 means that a member is already there and a comma is
  // due. Repeated keys are not detected; both would be written.
  if (out_.size() > 1) out_ += ',';
  out_ += QuoteString(key, escape_html_);
  out_ += ':';
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  out_ += QuoteString(value, escape_html_);
  return *this;
}

ObjectWriter& ObjectWriter::StringOmitEmpty(std::string_view key, std::string_view value) {
  // The test comes before Key, so a skipped member leaves no stray comma.
  if (!value.empty()) String(key, value);
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::Strings(std::string_view key, const std::optional<std::vector<std::string>>& values) {
  Key(key);
  if (!values) {
    out_ += "null";
    return *this;
  }
  out_ += '[';
  for (size_t i = 0; i < values->size(); ++i) {
    if (i > 0) out_ += ',';
    out_ += QuoteString((*values)[i], escape_html_);
  }
  out_ += ']';
  return *this;
}

// The text is inserted unchecked and the writer's HTML setting does not touch it, so the caller
// must pass one complete JSON value.
ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

}  // namespace spedra::zdxcli
