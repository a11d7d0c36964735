// JSON text as Go's encoding/json writes it, for the analytics events.
//
// EncodeValue writes a decoded JSON value the way Go encodes the generic
// value it decodes to: objects with their keys in ascending byte order (a
// nlohmann::json object keeps them so), no blanks, strings with Go's
// escaping, integers in plain decimal (no fraction, no exponent, the full
// 64 bits), other numbers in Go's float form (1e+21 and above or below
// 1e-6 with an exponent, "1e-07" written "1e-7"). With `escape_html` off,
// <, > and & stay as they are (Go's Encoder with SetEscapeHTML(false));
// U+2028 and U+2029 are escaped either way. NaN and infinities are the
// one failure ("json: unsupported value: NaN").
//
// ObjectWriter writes the members of a record in the order they are
// added, as Go writes a struct.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::zdxcli {

merrors::Result<std::string> EncodeValue(const nlohmann::json& value, bool escape_html = true);

// A JSON string with Go's escaping, quotes included.
std::string QuoteString(std::string_view s, bool escape_html = true);

class ObjectWriter {
 public:
  explicit ObjectWriter(bool escape_html = true) : escape_html_(escape_html) {}

  ObjectWriter& String(std::string_view key, std::string_view value);
  // Left out when empty (Go's omitempty).
  ObjectWriter& StringOmitEmpty(std::string_view key, std::string_view value);
  ObjectWriter& Int(std::string_view key, int64_t value);
  ObjectWriter& Bool(std::string_view key, bool value);
  // null when absent, [] when empty.
  ObjectWriter& Strings(std::string_view key, const std::optional<std::vector<std::string>>& values);
  // Pre-encoded JSON.
  ObjectWriter& Raw(std::string_view key, std::string_view json);

  std::string Finish() const { return out_ + "}"; }

 private:
  void Key(std::string_view key);

  bool escape_html_;
  std::string out_ = "{";
};

}  // namespace spedra::zdxcli
