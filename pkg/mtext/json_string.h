// JSON string writing with Go's encoding/json escaping (HTML-safe): quotes
// included; \" \\ \n \r \t; other bytes below 0x20 as \u00XX (lower-case
// hex); < > & as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029;
// each byte of invalid UTF-8 as \ufffd. Everything else is kept.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mtext {

// Appends the quoted, escaped JSON string of s to out.
void AppendJSONString(std::string& out, std::string_view s);
// The quoted, escaped JSON string of s.
std::string JSONString(std::string_view s);

}  // namespace spedra::mtext
