#include "pkg/mtext/html.h"

namespace spedra::mtext {

namespace {

// The entity for one of & < > " ', or nullptr for any other byte.
const char* Entity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

// `template_form` also writes + and NUL as a template's values need.
std::string Escape(std::string_view s, bool template_form) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (const char* entity = Entity(c)) {
      out += entity;
    } else if (template_form && c == '+') {
      out += "&#43;";
    } else if (template_form && c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string HTMLEscape(std::string_view s) { return Escape(s, false); }

std::string HTMLTemplateEscape(std::string_view s) { return Escape(s, true); }

}  // namespace spedra::mtext
