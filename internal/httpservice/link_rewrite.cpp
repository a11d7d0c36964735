/*
 * Turns storage links inside JSON answers into links to the agent that carry the original link
 * along. An answer is parsed into a tree, changed in place by one of the two rewrite functions,
 * then encoded again. Parts with an unexpected shape are skipped rather than reported, so only
 * parsing and encoding can return an error.
 */
#include "internal/httpservice/link_rewrite.h"

#include <vector>

#include "internal/zdxcli/json_text.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mtext/utf8.h"

namespace spedra::httpservice {
namespace {

// Each byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view text) {
  if (mtext::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    mtext::DecodedRune r = mtext::DecodeRune(text);
    // Width 1 marks a byte that failed to decode. A genuine U+FFFD in the text is three bytes wide
    // and is copied like any other character.
    if (r.rune == mtext::kRuneError && r.width == 1) {
      mtext::AppendRune(out, mtext::kRuneError);
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

// Walks the tree and replaces integers in place; values already floating point fall to the
// default. Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
void NumbersToDoubles(nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (auto& item : v) NumbersToDoubles(item);
      return;
    default:
      return;
  }
}

void RewriteHref(nlohmann::json& actions, const char* kind, std::string_view route, std::string_view service_url,
                 std::string_view project_id, const RewrittenLinkFunc& rewritten) {
  auto it = actions.find(kind);
  if (it == actions.end() || !it->is_object()) return;
  auto href = it->find("href");
  if (href == it->end() || !href->is_string()) return;
  // Copied out because the assignment below overwrites the string, and the callback still needs
  // the storage link.
  const std::string original = href->get<std::string>();
  if (auto link = rewriteStorageLink(service_url, route, project_id, original)) {
    *href = *link;
    if (rewritten) rewritten(original);
  }
}

// A name as one segment of the agent's path: each "/" escaped, so that
// the transfer routes (which read the escaped path) get the name back
// whole.
std::string OneSegment(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> rewriteStorageLink(std::string_view service_url, std::string_view route,
                                              std::string_view project_id, std::string_view link) {
  // At most six pieces split at "/", the sixth keeping the rest.
  std::vector<std::string_view> pieces;
  std::string_view rest = link;
  while (pieces.size() < 5) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  pieces.push_back(rest);
  // A link with fewer than five slashes yields fewer than six pieces; the size test comes first so
  // that index 4 exists.
  if (pieces.size() != 6 || pieces[4] != project_id) return std::nullopt;
  const size_t query = pieces[5].find('?');
  if (query == std::string_view::npos) return std::nullopt;
  const std::string_view object = pieces[5].substr(0, query);
  std::string out(service_url);
  out += '/';
  out += route;
  out += '/';
  out += project_id;
  out += '/';
  out += OneSegment(object);
  out += '/';
  out += mbase64::RawURLEncode(link);
  return out;
}

void rewriteBatchLinks(nlohmann::json& answer, std::string_view service_url, std::string_view project_id,
                       const RewrittenLinkFunc& rewritten) {
  if (!answer.is_object()) return;
  auto objects = answer.find("objects");
  if (objects == answer.end() || !objects->is_array()) return;
  for (auto& element : *objects) {
    if (!element.is_object()) continue;
    auto actions = element.find("actions");
    if (actions == element.end() || !actions->is_object()) continue;
    RewriteHref(*actions, "download", "agent-download-sha256", service_url, project_id, rewritten);
    RewriteHref(*actions, "upload", "agent-upload-sha256", service_url, project_id, rewritten);
  }
}

void rewriteUploadLinks(nlohmann::json& answer, std::string_view service_url, std::string_view project_id,
                        const RewrittenLinkFunc& rewritten) {
  if (!answer.is_object()) return;
  auto urls = answer.find("signed_urls");
  if (urls == answer.end() || !urls->is_object()) return;
  // Only values are assigned, never keys added or removed, so the iterator stays valid throughout
  // the loop.
  for (auto it = urls->begin(); it != urls->end(); ++it) {
    if (!it->is_string()) continue;
    std::string out(service_url);
    out += "/agent-upload/";
    out += project_id;
    out += '/';
    out += OneSegment(it.key());
    out += '/';
    const std::string original = it->get<std::string>();
    out += mbase64::RawURLEncode(original);
    *it = std::move(out);
    if (rewritten) rewritten(original);
  }
}

merrors::Result<nlohmann::json> parseAnswerJSON(std::string_view text) {
  // Invalid bytes are replaced first because the parser rejects malformed UTF-8. The false
  // argument turns off exceptions, so bad input comes back as a discarded value, tested next.
  nlohmann::json tree = nlohmann::json::parse(ReplaceInvalidUTF8(text), nullptr, false);
  if (tree.is_discarded()) return merrors::Failf("invalid JSON");
  NumbersToDoubles(tree);
  return tree;
}

merrors::Result<std::string> encodeAnswerJSON(const nlohmann::json& value) { return zdxcli::EncodeValue(value); }

}  // namespace spedra::httpservice
