// ASCII case folding: only A-Z change; other bytes, UTF-8 included, stay
// as they are (so the result does not depend on the C locale).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace spedra::mtext {

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace spedra::mtext
