/*
 * Evaluates five named match functions: three wildcard forms, an IP range test and a POSIX regular
 * expression. CallBuiltin picks one by name, with the value under test first and the pattern
 * second. The wildcard functions translate their pattern into a list of Step and leave the
 * matching to Accepts; IPMatch compares bits of addresses read by ParseAddress, and RegexMatch
 * uses the C library. Nothing is kept between calls, so a pattern is translated anew each time.
 */
#include "pkg/maccess/builtins.h"

#include <arpa/inet.h>
#include <regex.h>

#include <array>
#include <bitset>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/mtext/quote.h"

namespace spedra::maccess {
namespace {

// One step of a wildcard pattern, matched by a small automaton (no
// backtracking, so no pattern can take exponential time).
struct Step {
  enum Kind { kChar, kAny, kAnyNoSlash, kOneNoSlash, kClass } kind;
  char c = 0;
  std::bitset<256> set;  // kClass
};

// Follows all possible states at once: cur[k] is set when the key read so far can be matched by
// the first k steps. The whole key must match, and the work is bounded by key length times step
// count.
bool Accepts(const std::vector<Step>& steps, std::string_view key) {
  const size_t m = steps.size();
  std::vector<char> cur(m + 1, 0), next(m + 1, 0);
  // A star may match nothing, so a state before one also reaches the state after it. One ascending
  // pass covers several stars in a row.
  auto closure = [&](std::vector<char>& states) {
    for (size_t k = 0; k < m; ++k) {
      if (states[k] && (steps[k].kind == Step::kAny || steps[k].kind == Step::kAnyNoSlash)) states[k + 1] = 1;
    }
  };
  cur[0] = 1;
  closure(cur);
  for (char ch : key) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t k = 0; k < m; ++k) {
      if (!cur[k]) continue;
      const Step& s = steps[k];
      switch (s.kind) {
        case Step::kChar:
          if (ch == s.c) next[k + 1] = any = true;
          break;
        case Step::kAny:
          // A star stays in place after taking a byte; closure then opens the step after it.
          next[k] = any = true;
          break;
        case Step::kAnyNoSlash:
          if (ch != '/') next[k] = any = true;
          break;
        case Step::kOneNoSlash:
          if (ch != '/') next[k + 1] = any = true;
          break;
        case Step::kClass:
          // Without the cast, a byte of 0x80 or more could be negative and turn into an index
          // outside the set.
          if (s.set.test(static_cast<unsigned char>(ch))) next[k + 1] = any = true;
          break;
      }
    }
    if (!any) return false;
    closure(next);
    cur.swap(next);
  }
  return cur[m] != 0;
}

Step Char(char c) { return Step{Step::kChar, c, {}}; }
Step Of(Step::Kind k) { return Step{k, 0, {}}; }

merrors::Error BadPattern(std::string_view fn, std::string_view pattern) {
  return merrors::Error(fmt::format("{}: syntax error in pattern {}", fn, mtext::Quote(pattern)));
}

// Brings both address families into one 16-byte form: IPv4 fills the first 4 bytes and the rest
// stay zero. *v4 is written only on success.
std::optional<std::array<unsigned char, 16>> ParseAddress(std::string_view text, bool* v4) {
  std::string s(text);
  // inet_pton reads a C string and would judge just the part before a NUL.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  std::array<unsigned char, 16> out{};
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out.data(), &a4, 4);
    *v4 = true;
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(&a6, kMapped, 12) == 0) {
    std::memcpy(out.data(), reinterpret_cast<const unsigned char*>(&a6) + 12, 4);
    *v4 = true;
    return out;
  }
  std::memcpy(out.data(), &a6, 16);
  *v4 = false;
  return out;
}

}  // namespace

// Has to list the same names as CallBuiltin.
std::optional<size_t> BuiltinArity(std::string_view name) {
  if (name == "keyMatch" || name == "keyMatch2" || name == "globMatch" || name == "ipMatch" || name == "regexMatch") {
    return 2;
  }
  return std::nullopt;
}

merrors::Result<bool> CallBuiltin(std::string_view name, std::string_view a, std::string_view b) {
  if (name == "keyMatch") return KeyMatch(a, b);
  if (name == "keyMatch2") return KeyMatch2(a, b);
  if (name == "globMatch") return GlobMatch(a, b);
  if (name == "ipMatch") return IPMatch(a, b);
  if (name == "regexMatch") return RegexMatch(a, b);
  return merrors::Failf("unknown function {}", mtext::Quote(name));
}

merrors::Result<bool> KeyMatch(std::string_view key, std::string_view pattern) {
  std::vector<Step> steps;
  for (char c : pattern) steps.push_back(c == '*' ? Of(Step::kAny) : Char(c));
  return Accepts(steps, key);
}

merrors::Result<bool> KeyMatch2(std::string_view key, std::string_view pattern) {
  std::vector<Step> steps;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      // A colon counts at the start or after '/', with at least one name byte behind it;
      // elsewhere, as in a:b, it is literal.
      steps.push_back(Of(Step::kAny));
    } else if (c == ':' && (i == 0 || pattern[i - 1] == '/') && i + 1 < pattern.size() && pattern[i + 1] != '/') {
      // ":name" stands for one path element, up to the next '/'.
      while (i + 1 < pattern.size() && pattern[i + 1] != '/') ++i;
      // One byte, then any number more, so the element can't be empty: /u/:id matches /u/7 but
      // neither /u/ nor /u/7/x.
      steps.push_back(Of(Step::kOneNoSlash));
      steps.push_back(Of(Step::kAnyNoSlash));
    } else {
      steps.push_back(Char(c));
    }
  }
  return Accepts(steps, key);
}

// Translates the full pattern before looking at the key, so a malformed pattern is an error
// whatever the key. Unlike in KeyMatch, '*' stops at '/'.
merrors::Result<bool> GlobMatch(std::string_view key, std::string_view pattern) {
  std::vector<Step> steps;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      steps.push_back(Of(Step::kAnyNoSlash));
    } else if (c == '?') {
      steps.push_back(Of(Step::kOneNoSlash));
    } else if (c == '\\') {
      if (++i >= pattern.size()) return merrors::Fail(BadPattern("globMatch", pattern));
      steps.push_back(Char(pattern[i]));
    } else if (c == '[') {
      Step s = Of(Step::kClass);
      ++i;
      bool negate = false;
      if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
      }
      bool closed = false;
      // A ']' in first place is a member, not the end: []a] holds ']' and 'a'.
      bool first = true;
      while (i < pattern.size()) {
        if (pattern[i] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        auto take = [&]() -> std::optional<unsigned char> {
          if (pattern[i] == '\\') {
            if (++i >= pattern.size()) return std::nullopt;
          }
          return static_cast<unsigned char>(pattern[i++]);
        };
        auto lo = take();
        if (!lo) return merrors::Fail(BadPattern("globMatch", pattern));
        unsigned char hi = *lo;
        // A '-' just before ']' is a plain member, so [a-] holds 'a' and '-'. A reversed range
        // such as [z-a] is refused.
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
          ++i;
          auto h = take();
          if (!h || *h < *lo) return merrors::Fail(BadPattern("globMatch", pattern));
          hi = *h;
        }
        // v is wider than a byte: with hi at 255, an unsigned char would wrap and the loop
        // wouldn't end.
        for (unsigned v = *lo; v <= hi; ++v) s.set.set(v);
      }
      if (!closed) return merrors::Fail(BadPattern("globMatch", pattern));
      if (negate) s.set.flip();
      steps.push_back(s);
    } else {
      steps.push_back(Char(c));
    }
  }
  return Accepts(steps, key);
}

merrors::Result<bool> IPMatch(std::string_view ip, std::string_view pattern) {
  // A zone ("fe80::1%eth0") names the interface, not the address.
  if (size_t pct = ip.find('%'); pct != std::string_view::npos) ip = ip.substr(0, pct);
  bool ip4 = false;
  auto addr = ParseAddress(ip, &ip4);
  if (!addr) return merrors::Failf("ipMatch: {} is not an IP address", mtext::Quote(ip));

  std::string_view net = pattern;
  int bits = -1;
  if (size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    net = pattern.substr(0, slash);
    std::string_view len = pattern.substr(slash + 1);
    // Three digits at most keep bits below 1000, so the sum below can't overflow.
    if (len.empty() || len.size() > 3) return merrors::Failf("ipMatch: {} is not a CIDR range", mtext::Quote(pattern));
    bits = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return merrors::Failf("ipMatch: {} is not a CIDR range", mtext::Quote(pattern));
      bits = bits * 10 + (c - '0');
    }
  }
  bool net4 = false;
  auto base = ParseAddress(net, &net4);
  if (!base) return merrors::Failf("ipMatch: {} is neither an IP address nor a CIDR range", mtext::Quote(pattern));
  const int width = net4 ? 32 : 128;
  if (bits < 0) {
    bits = width;
  } else if (net4 && net.find(':') != std::string_view::npos) {
    // An IPv4-mapped range ("::ffff:10.0.0.0/104") is the IPv4 range.
    if (bits < 96) return false;
    // The 96 bits of the mapped prefix are dropped: /104 becomes /8.
    bits -= 96;
  }
  if (bits > width) return merrors::Failf("ipMatch: {} is not a CIDR range", mtext::Quote(pattern));
  // Comes after the pattern checks, so a malformed pattern is an error even when the address
  // families differ.
  if (ip4 != net4) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if (((*addr)[i / 8] & mask) != ((*base)[i / 8] & mask)) return false;
  }
  return true;
}

// Finds the pattern anywhere in the key unless it is anchored: b matches abc, ^b doesn't.
merrors::Result<bool> RegexMatch(std::string_view key, std::string_view pattern) {
  // The C interface ends texts at a NUL byte: such a key or pattern cannot
  // be judged faithfully.
  if (key.find('\0') != std::string_view::npos || pattern.find('\0') != std::string_view::npos) {
    return merrors::Failf("regexMatch: a NUL byte in the key or the pattern");
  }
  regex_t re;
  const std::string p(pattern);
  if (int rc = regcomp(&re, p.c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
    char buf[256];
    regerror(rc, &re, buf, sizeof buf);
    return merrors::Failf("regexMatch: {}: {}", mtext::Quote(pattern), buf);
  }
  const std::string k(key);
  const int rc = regexec(&re, k.c_str(), 0, nullptr, 0);
  // Freed before the result is examined, which covers all three returns below.
  regfree(&re);
  if (rc == 0) return true;
  if (rc == REG_NOMATCH) return false;
  return merrors::Failf("regexMatch: matching failed");
}

}  // namespace spedra::maccess
