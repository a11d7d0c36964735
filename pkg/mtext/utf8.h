// UTF-8 decoding with Go's rules (unicode/utf8): a byte that does not start
// a valid, shortest-form encoding of a code point up to U+10FFFF (surrogates
// excluded) decodes as U+FFFD with width 1.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace spedra::mtext {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;  // 0 only for empty input
};

// Decodes the first rune of s.
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of r (invalid runes as U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(char32_t r);
// True when every byte sequence of s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace spedra::mtext
