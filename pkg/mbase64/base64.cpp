/*
 * Turns bytes into base64 text and back through one encoder and one decoder, which the four public
 * functions at the end call with an alphabet and a padding choice. A change to Encode or Decode
 * therefore reaches both the padded standard form and the unpadded URL form. Decode builds its
 * reverse table on each call and stops at the first bad byte, returning the error without partial
 * output.
 */
#include "pkg/mbase64/base64.h"

#include <array>
#include <cstdint>

namespace spedra::mbase64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The uint8_t casts keep a byte such as 0xff from being sign-extended, which would set the
    // bits of its neighbours.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left gives two characters and two bytes give three: "a" becomes "YQ==" padded and
  // "YQ" raw.
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (i + 1 < data.size()) {
      out += alphabet[(v >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

// Go's base64 decoding: "illegal base64 data at input byte N" on a bad
// character, wrong padding or a truncated final group.
merrors::Result<std::string> Decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[static_cast<uint8_t>(alphabet[k])] = k;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int group = 0;  // characters in the current group of four
  size_t pad_at = std::string_view::npos;
  size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (c == '=' && padded) {
      if (group < 2) return merrors::Failf("illegal base64 data at input byte {}", pos);
      pad_at = pos;
      break;
    }
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0 || pad_at != std::string_view::npos) return merrors::Failf("illegal base64 data at input byte {}", pos);
    // Bits already written out may shift off the top of acc, as fewer than 8 are still pending
    // after each character.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    group = (group + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (pad_at != std::string_view::npos) {
    // Exactly the padding that completes the group, then nothing but
    // skipped line breaks.
    int need = 4 - group;
    // Starts again at the first "=" so that it is counted too: after "YQ" group is 2 and two are
    // needed.
    size_t p = pad_at;
    int seen = 0;
    for (; p < text.size(); ++p) {
      char c = text[p];
      if (c == '\r' || c == '\n') continue;
      if (c == '=' && seen < need) {
        ++seen;
        continue;
      }
      return merrors::Failf("illegal base64 data at input byte {}", p);
    }
    if (seen != need) return merrors::Failf("illegal base64 data at input byte {}", text.size());
    return out;
  }
  // A single left-over character holds 6 bits, too few for a byte, so it fails even without
  // padding.
  if (group == 1 || (padded && group != 0)) {
    return merrors::Failf("illegal base64 data at input byte {}", text.size());
  }
  return out;
}

}  // namespace

std::string StdEncode(std::string_view data) { return Encode(data, kStd, true); }
merrors::Result<std::string> StdDecode(std::string_view text) { return Decode(text, kStd, true); }
std::string RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
merrors::Result<std::string> RawURLDecode(std::string_view text) { return Decode(text, kURL, false); }

}  // namespace spedra::mbase64
