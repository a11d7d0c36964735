/*
 * Stores header values in a sorted map whose keys have all passed through one canonical spelling.
 * Since each method that takes a name converts it first, "accept" and "ACCEPT" reach the same
 * entry. An entry may exist with an empty list, which Has reports as present and Get as "".
 */
#include "pkg/mhttp/header.h"

namespace spedra::mhttp {

bool IsTokenByte(unsigned char c) {
  // Drops non-ASCII bytes, control characters, the blank and DEL, which leaves only the visible
  // separators for the switch.
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before anything changes, so "x y" stays as it is and is never half
  // converted.
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    } else if (!upper && ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
    upper = ch == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string, std::vector<std::string>>> init) {
  for (const auto& [name, values] : init) {
    // Names that differ only in case share a slot, so their values are appended in list order.
    auto& slot = map_[CanonicalHeaderKey(name)];
    slot.insert(slot.end(), values.begin(), values.end());
  }
}

void Header::Add(std::string_view name, std::string_view value) { map_[CanonicalHeaderKey(name)].emplace_back(value); }

void Header::Set(std::string_view name, std::string_view value) {
  map_[CanonicalHeaderKey(name)] = {std::string(value)};
}

std::string Header::Get(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  // Static, so the returned reference stays valid when the name has no entry.
  static const std::vector<std::string> kNone;
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? kNone : it->second;
}

bool Header::Has(std::string_view name) const { return map_.count(CanonicalHeaderKey(name)) > 0; }

void Header::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  map_[CanonicalHeaderKey(name)] = std::move(values);
}

}  // namespace spedra::mhttp
