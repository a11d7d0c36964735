/*
 * Maps a file name to a media type by cutting out its last extension, lowering the case and
 * searching a fixed table in order; nothing is read from the file itself.
 */
#include "pkg/mfsweb/content_type.h"

#include <array>
#include <utility>

namespace spedra::mfsweb {

std::string TypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  }};
  // Directories are cut off first, so a dot in one of them does not count: "v1.js/readme" has the
  // base "readme" and gives "".
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The last dot decides: "app.min.JS" yields ".JS", then ".js". A name ending in a dot yields
  // ".", which matches no entry.
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  // Only ASCII letters are lowered, so the result does not depend on the locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "";
}

}  // namespace spedra::mfsweb
