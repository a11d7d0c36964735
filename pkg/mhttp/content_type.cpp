/*
 * Guesses a media type from at most the first 512 bytes, trying fixed signatures in order and
 * returning on the first match. HTML tags and the XML prolog may follow leading blanks, while the
 * other signatures must start at byte zero. When none matches, a scan for control bytes picks
 * octet-stream or plain text, so empty input ends as plain text.
 */
#include "pkg/mhttp/content_type.h"

#include <algorithm>
#include <array>

namespace spedra::mhttp {
namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A case-insensitive HTML tag at the start, followed by a blank or '>'.
bool HasHTMLTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Folding happens only where the tag has a letter, so tags must be listed in upper case: 'h'
    // (0x68) & 0xDF gives 'H' (0x48).
    if (t >= 'A' && t <= 'Z') c &= 0xDF;  // fold ASCII letters to upper case
    if (c != t) return false;
  }
  // Keeps short tags apart from longer names: the B tag does not match a body tag, where 'o' comes
  // next.
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  return next == ' ' || next == '>';
}

bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWS(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);

  static constexpr std::array<std::string_view, 17> kHTMLTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHTMLTags) {
    if (HasHTMLTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "\x1f\x8b\x08")) return "application/x-gzip";
  if (StartsWith(data, std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (StartsWith(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) return "image/gif";
  if (StartsWith(data, "\xff\xd8\xff")) return "image/jpeg";
  // The explicit length is needed: read as a C string, this prefix would end at its first NUL, be
  // empty and match every input.
  if (StartsWith(data, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (StartsWith(data, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  // Tab, LF, FF, CR and ESC (0x1B) pass as text, and so do bytes from 0x80 up, which keeps
  // non-ASCII text out of octet-stream.
  bool binary = std::any_of(data.begin(), data.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace spedra::mhttp
