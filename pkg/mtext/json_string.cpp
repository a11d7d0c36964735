/*
 * Writes text as a quoted JSON string, copying runs of plain bytes in one piece. AppendJSONString
 * keeps start at the first byte not yet written and i at the scan position; each escape first
 * flushes the run between them and then moves start past the escaped input.
 */
#include "pkg/mtext/json_string.h"

#include "pkg/mtext/utf8.h"

namespace spedra::mtext {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out unescaped.
constexpr bool HtmlSafe(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}
}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (HtmlSafe(b)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // A real U+FFFD decodes to the same rune but with width 3, so the width test keeps it as plain
    // text.
    if (d.rune == kRuneError && d.width == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      // The two separators differ in the last hex digit only: 0x2028 & 0xF gives 8.
      out.push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  // start may equal s.size() here, for which substr gives an empty view.
  out.append(s.substr(start));
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

}  // namespace spedra::mtext
