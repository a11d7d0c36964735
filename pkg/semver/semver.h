// Semantic versions: parsing and ordering.
//
// Grammar: an optional "v", a major number, optionally "." and a minor
// number, optionally "." and a patch number, optionally "-" and a
// pre-release part, optionally "+" and a build part; the last two are
// dot-separated identifiers of letters, digits and "-". Missing minor or
// patch numbers read as 0. Ordering follows semantic-version precedence:
// numbers first, then a version without pre-release above one with it,
// pre-release identifiers compared one by one (numeric ones numerically and
// below alphanumeric ones); the build part is ignored.
//
// Header-only so the product identity can use it without another library.
// Version is a plain value: any number of threads may read the same one.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::semver {

inline constexpr std::string_view kInvalidSemVer = "Invalid Semantic Version";

class Version {
 public:
  Version() = default;
  Version(uint64_t major, uint64_t minor, uint64_t patch, std::string prerelease = {}, std::string metadata = {})
      : major_(major),
        minor_(minor),
        patch_(patch),
        prerelease_(std::move(prerelease)),
        metadata_(std::move(metadata)) {}

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return prerelease_; }
  const std::string& Metadata() const { return metadata_; }
  // The text it was parsed from (empty for a constructed value).
  const std::string& Original() const { return original_; }

  // "1.2.3", "1.2.3-rc.1+g1234": without the "v".
  std::string String() const {
    std::string s = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
    if (!prerelease_.empty()) s += "-" + prerelease_;
    if (!metadata_.empty()) s += "+" + metadata_;
    return s;
  }

 private:
  friend merrors::Result<Version> Parse(std::string_view text);
  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  uint64_t patch_ = 0;
  std::string prerelease_;
  std::string metadata_;
  std::string original_;
};

namespace internal {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Consumes one or more digits into v; false when there are none or the
// number does not fit 64 bits.
inline bool Number(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  while (i < s.size() && IsDigit(s[i])) {
    const auto d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++i;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  return true;
}

// Consumes dot-separated identifiers up to the next "+" or the end.
inline bool Identifiers(std::string_view& s, std::string& out, bool stop_at_plus) {
  size_t i = 0;
  size_t ident_len = 0;
  while (i < s.size() && !(stop_at_plus && s[i] == '+')) {
    if (s[i] == '.') {
      if (ident_len == 0) return false;
      ident_len = 0;
    } else if (IsIdentChar(s[i])) {
      ++ident_len;
    } else {
      return false;
    }
    ++i;
  }
  if (ident_len == 0) return false;
  out.assign(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

inline int CompareIdentifier(std::string_view a, std::string_view b) {
  const bool an = AllDigits(a);
  const bool bn = AllDigits(b);
  if (an && bn) {
    // Numerically: strip leading zeros, then longer is larger.
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (an) return -1;
  if (bn) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

inline int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (;;) {
    const size_t ai = a.find('.');
    const size_t bi = b.find('.');
    const int c = CompareIdentifier(a.substr(0, ai), b.substr(0, bi));
    if (c != 0) return c;
    if (ai == std::string_view::npos && bi == std::string_view::npos) return 0;
    if (ai == std::string_view::npos) return -1;  // fewer identifiers sort first
    if (bi == std::string_view::npos) return 1;
    a.remove_prefix(ai + 1);
    b.remove_prefix(bi + 1);
  }
}

}  // namespace internal

// Parses a version; failures read "Invalid Semantic Version".
inline merrors::Result<Version> Parse(std::string_view text) {
  Version v;
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  if (!internal::Number(s, v.major_)) return merrors::Fail(merrors::Error(std::string(kInvalidSemVer)));
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (!internal::Number(s, v.minor_)) return merrors::Fail(merrors::Error(std::string(kInvalidSemVer)));
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      if (!internal::Number(s, v.patch_)) return merrors::Fail(merrors::Error(std::string(kInvalidSemVer)));
    }
  }
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    if (!internal::Identifiers(s, v.prerelease_, true)) {
      return merrors::Fail(merrors::Error(std::string(kInvalidSemVer)));
    }
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!internal::Identifiers(s, v.metadata_, false)) {
      return merrors::Fail(merrors::Error(std::string(kInvalidSemVer)));
    }
  }
  if (!s.empty()) return merrors::Fail(merrors::Error(std::string(kInvalidSemVer)));
  v.original_.assign(text);
  return v;
}

// -1, 0 or 1 by precedence (the build part does not count).
inline int Compare(const Version& a, const Version& b) {
  if (a.Major() != b.Major()) return a.Major() < b.Major() ? -1 : 1;
  if (a.Minor() != b.Minor()) return a.Minor() < b.Minor() ? -1 : 1;
  if (a.Patch() != b.Patch()) return a.Patch() < b.Patch() ? -1 : 1;
  return internal::ComparePrerelease(a.Prerelease(), b.Prerelease());
}

inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return Compare(a, b) <=> 0; }
inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }

}  // namespace spedra::semver
