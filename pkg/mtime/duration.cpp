/*
 * Parses, prints, rounds and JSON-codes a signed count of nanoseconds. ParseDuration reads a sign
 * and then pairs of number and unit, summing them as an unsigned magnitude before the sign is
 * applied. String goes the other way and fills a buffer from its end. UnmarshalJSON takes such
 * text or a plain number, and UnmarshalJSONText parses raw JSON and passes the value on to it.
 */
#include "pkg/mtime/duration.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <ostream>

#include "pkg/mtext/go_value.h"

namespace spedra::mtime {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the fraction digits of v (prec of them, trailing zeros dropped,
// with the point) before position w of buf; returns the new start and v
// without the fraction.
size_t FormatFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Turns true at the first nonzero digit from the right, which is what drops trailing zeros. For
  // v = 1500 and prec 3 the digits 0, 0 and 5 give ".5" and leave v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// One more than the largest int64, yet allowed as a magnitude because the lowest int64 is -2^63.
// ParseDuration refuses it at the end if there is no minus sign.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Consumes [0-9]*; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Tested before the multiplication: from here x * 10 + 9 stays below 2^64, so the sum cannot
    // wrap and the next test sees its true value.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes [0-9]* after the point; digits past 63 bits of precision are
// skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // The remaining digits are still consumed so that the unit comes next in s, but they change
    // neither x nor scale.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    // The fraction is x / scale: the digits 25 give x = 25 and scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// 0 means an unknown unit; ParseDuration tests for it before it divides by the unit.
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us") return 1000;
  if (u == "\xC2\xB5s") return 1000;  // U+00B5 micro sign
  if (u == "\xCE\xBCs") return 1000;  // U+03BC Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

merrors::Error Invalid(std::string_view orig) { return merrors::Error("time: invalid duration " + TimeQuote(orig)); }

}  // namespace

std::string TimeQuote(std::string_view s) {
  // Go's time package escapes every non-ASCII or control byte as \xNN; a
  // valid multi-byte rune is written byte by byte the same way.
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Unlike mtext's quoting, a newline becomes \x0a here and DEL is left as it is.
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
    } else {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::ostream& operator<<(std::ostream& os, Duration d) { return os << d.String(); }

double Duration::Seconds() const {
  // Whole seconds and the rest are converted apart because each fits a double exactly, while ns_
  // itself may exceed 2^53. Both parts carry the sign of ns_, so -1.5s gives -1 + -0.5. Minutes
  // and Hours work the same way.
  const int64_t sec = ns_ / 1000000000;
  const int64_t nsec = ns_ % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  const int64_t min = ns_ / Minute.Nanoseconds();
  const int64_t nsec = ns_ % Minute.Nanoseconds();
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  const int64_t hour = ns_ / Hour.Nanoseconds();
  const int64_t nsec = ns_ % Hour.Nanoseconds();
  return static_cast<double>(hour) + static_cast<double>(nsec) / (3600 * 1e9);
}

// Cuts toward zero, since % takes the sign of ns_: -1.7s by 1s gives -1s. A step of zero or less
// returns the value unchanged, which also keeps % from dividing by zero.
Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

// Goes to the nearest multiple of m, with halves away from zero: 2.5s by 1s leaves r = 0.5s, which
// fails r + r < m, and gives 3s.
Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    // r becomes the positive distance to the multiple nearer zero, so adding it moves toward zero.
    r = -r;
    if (r + r < m.ns_) return Duration(ns_ + r);
    if (int64_t d1 = ns_ - m.ns_ + r; d1 < ns_) return Duration(d1);
    return Duration(INT64_MIN);
  }
  if (r + r < m.ns_) return Duration(ns_ - r);
  if (int64_t d1 = ns_ + m.ns_ - r; d1 > ns_) return Duration(d1);
  return Duration(INT64_MAX);
}

std::string Duration::String() const {
  // The longest text, -2562047h47m16.854775808s, has 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit an
  // int64.
  if (neg) u = ~u + 1;
  if (u < static_cast<uint64_t>(Second.Nanoseconds())) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the place before the s, which the branches below fill with the unit's prefix, or
    // with the digit for a plain "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // U+00B5, two bytes.
      buf[w] = '\xB5';
      // The buffer fills backwards, so the second byte of the sign went in first.
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. From 5400 the steps below write 0s, then 30m from 90 % 60, then
    // 1h, which reads 1h30m0s; smaller units are kept even when zero.
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string Duration::MarshalJSON() const {
  // Duration text holds only ASCII and U+00B5, which JSON keeps as is.
  return "\"" + String() + "\"";
}

merrors::Status Duration::UnmarshalJSON(const nlohmann::json& value) {
  if (value.is_string()) {
    auto d = ParseDuration(value.get_ref<const std::string&>());
    // On failure the object keeps its old value.
    if (!d) return merrors::Fail(d.error());
    *this = *d;
    return {};
  }
  if (value.is_number()) {
    // Go decodes every JSON number as float64 first.
    const double f = value.get<double>();
    // The range is tested before the cast, since converting a double that does not fit an int64 is
    // undefined. This literal rounds to 2^63 as a double, so that value is caught too.
    if (f >= 9223372036854775807.0) {
      ns_ = INT64_MAX;
    } else if (f <= -9223372036854775808.0) {
      ns_ = INT64_MIN;
    } else {
      // Drops the fraction toward zero: 1.9 gives 1 nanosecond.
      ns_ = static_cast<int64_t>(f);
    }
    return {};
  }
  // null ends up here as well, so it is an error and does not mean zero.
  return merrors::Failf("cannot parse {}:{} as duration", mtext::GoTypeName(value), mtext::GoPrint(value));
}

merrors::Status Duration::UnmarshalJSONText(std::string_view json_text) {
  // With exceptions off, bad text comes back as a discarded value, which must be caught before it
  // is used.
  nlohmann::json v = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return merrors::Failf("invalid JSON for duration: {}", json_text);
  return UnmarshalJSON(v);
}

merrors::Result<Duration> ParseDuration(std::string_view text) {
  // s shrinks as it is parsed; orig keeps the whole input for the error texts.
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number accepted without a unit. The empty test
  // follows the removal of the sign, so a lone "-" fails too.
  if (s == "0") return Duration(0);
  if (s.empty()) return merrors::Fail(Invalid(orig));
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    // Matters in the first round only: the unit scan below stops at a digit or a point, so later
    // rounds start with one.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return merrors::Fail(Invalid(orig));
    size_t before = s.size();
    if (!LeadingInt(s, v)) return merrors::Fail(Invalid(orig));
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    // Refuses a point with no digit on either side, as in ".s"; "1.s" and ".5s" both pass.
    if (!pre && !post) return merrors::Fail(Invalid(orig));
    size_t i = 0;
    // Signs and blanks count as part of the unit, so "1h -5m" fails with the unknown unit "h -".
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) {
      return merrors::Failf("time: missing unit in duration {}", TimeQuote(orig));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return merrors::Failf("time: unknown unit {} in duration {}", TimeQuote(u), TimeQuote(orig));
    }
    // Dividing the limit avoids a product that could wrap.
    if (v > kTwo63 / unit) return merrors::Fail(Invalid(orig));
    v *= unit;
    // For 1.5h, f = 5 and scale = 10 add 5 * (3.6e12 / 10) = 1.8e12 ns, half an hour. Anything
    // below one nanosecond is cut off.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return merrors::Fail(Invalid(orig));
    }
    d += v;
    if (d > kTwo63) return merrors::Fail(Invalid(orig));
  }
  // Negated while unsigned, so that d = 2^63 becomes the lowest int64 without overflow.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  // Without a minus sign 2^63 itself is one too many.
  if (d > kTwo63 - 1) return merrors::Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace spedra::mtime
