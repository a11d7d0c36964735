#include "pkg/mhttp/answers.h"
#include "pkg/mtext/html.h"

#include <string>

#include <fmt/format.h>

namespace spedra::mhttp {
namespace {

// Go's redirect escapes non-ASCII bytes; control bytes are escaped too, so
// that a decoded path can never break the header line.
std::string EscapeLocation(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void Error(HTTPResponseWriter& w, std::string_view text, int code) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);  // a client that went away gets nothing either way
}

void NotFound(HTTPResponseWriter& w) { Error(w, "404 page not found", 404); }

void Redirect(HTTPResponseWriter& w, const Request& r, std::string_view url, int code) {
  Header& h = w.Header();
  const bool had_type = h.Has("Content-Type");
  const std::string location = EscapeLocation(url);
  h.Set("Location", location);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", mtext::HTMLEscape(location), StatusText(code)));
  }
}

void WriteJSON(HTTPResponseWriter& w, int code, std::string_view json) {
  std::string body(json);
  body += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  (void)w.Write(body);  // a client that went away gets nothing either way
}

}  // namespace spedra::mhttp
