/*
 * Rewrites a URL by running it through a table of prefixes, each pass working on the output of the
 * one before, and replaces each matching value up to the next "&" by a fixed text.
 */
#include "pkg/mhttp/redact.h"

namespace spedra::mhttp {
namespace {

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

struct Redaction {
  std::string_view prefix;  // matched only where a word starts
  std::string_view replacement;
};

// One entry: `\bSignature=[^&]*` becomes "Signature=NO-SIR".
constexpr Redaction kRedactedInURL[] = {{"Signature=", "Signature=NO-SIR"}};

std::string Apply(std::string_view in, const Redaction& r) {
  std::string out;
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    size_t hit = in.find(r.prefix, pos);
    // A hit inside a longer word is passed over: "MySignature=1&Signature=2" becomes
    // "MySignature=1&Signature=NO-SIR".
    while (hit != std::string_view::npos && hit > 0 && IsWordByte(in[hit - 1])) {
      hit = in.find(r.prefix, hit + 1);
    }
    if (hit == std::string_view::npos) break;
    out.append(in.substr(pos, hit - pos));
    out.append(r.replacement);
    size_t end = in.find('&', hit + r.prefix.size());
    // Stops at the "&" itself, so the next round copies it and the parameters after it are kept.
    pos = end == std::string_view::npos ? in.size() : end;
  }
  out.append(in.substr(std::min(pos, in.size())));
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out(url);
  for (const Redaction& r : kRedactedInURL) out = Apply(out, r);
  return out;
}

}  // namespace spedra::mhttp
