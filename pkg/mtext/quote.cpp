/*
 * Puts a string into Go's quoted form one rune at a time. AppendQuote decodes a rune, sends a byte
 * of invalid UTF-8 to AppendHexByte and the rest to AppendEscapedRune, then drops the decoded
 * width.
 */
#include "pkg/mtext/quote.h"

#include "pkg/mtext/utf8.h"

namespace spedra::mtext {

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Both characters are printable, so they must be caught before the IsPrint branch, which would
  // write them bare.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    // Takes four bits at a time from the top, so leading zeros stay: 0xA0 gives 00a0.
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}
}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Width 1 tells a bad byte from a real U+FFFD, which has width 3.
    if (d.rune == kRuneError && d.width == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

}  // namespace spedra::mtext
