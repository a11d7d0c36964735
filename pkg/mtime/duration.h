// Duration: a signed 64-bit count of nanoseconds with Go's duration text
// ("1m30s", "1.5ms", "250µs", "0s") both ways and its JSON form (a JSON
// string of that text; a JSON number is read as nanoseconds).
//
// Duration is a plain value: any number of threads may read the same one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"

namespace spedra::mtime {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  // Implicit on purpose: `Duration d = std::chrono::seconds(5);`.
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Floating-point counts, as Go's Seconds()/Minutes()/Hours().
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }
  // |d|; the most negative value stays as it is (as in Go).
  constexpr Duration Abs() const {
    return ns_ >= 0 ? *this : (ns_ == INT64_MIN ? Duration(INT64_MAX) : Duration(-ns_));
  }
  // Rounds toward zero to a multiple of m (m <= 0 gives d unchanged).
  Duration Truncate(Duration m) const;
  // Rounds half away from zero to a multiple of m, saturating.
  Duration Round(Duration m) const;

  // Go's duration text: "0s", "7ns", "250µs", "1.5ms", "2.25s", "1h0m0s".
  std::string String() const;
  // The JSON string of String(), quotes included.
  std::string MarshalJSON() const;
  // Reads a decoded JSON value: a string is duration text, a number is
  // nanoseconds (fraction cut toward zero, saturating at the 64-bit range);
  // anything else fails with "cannot parse %T:%v as duration". On failure
  // *this is unchanged.
  merrors::Status UnmarshalJSON(const nlohmann::json& value);
  // Same, from JSON text (a parse failure of the text is an error too).
  merrors::Status UnmarshalJSONText(std::string_view json_text);

  constexpr auto operator<=>(const Duration&) const = default;

  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }
  constexpr Duration& operator*=(int64_t k) {
    ns_ *= k;
    return *this;
  }
  constexpr Duration& operator/=(int64_t k) {
    ns_ /= k;
    return *this;
  }

 private:
  int64_t ns_ = 0;
};

constexpr Duration operator+(Duration a, Duration b) { return Duration(a.Nanoseconds() + b.Nanoseconds()); }
constexpr Duration operator-(Duration a, Duration b) { return Duration(a.Nanoseconds() - b.Nanoseconds()); }
constexpr Duration operator*(Duration a, int64_t k) { return Duration(a.Nanoseconds() * k); }
constexpr Duration operator*(int64_t k, Duration a) { return Duration(a.Nanoseconds() * k); }
constexpr Duration operator/(Duration a, int64_t k) { return Duration(a.Nanoseconds() / k); }
constexpr int64_t operator/(Duration a, Duration b) { return a.Nanoseconds() / b.Nanoseconds(); }
constexpr Duration operator%(Duration a, Duration b) { return Duration(a.Nanoseconds() % b.Nanoseconds()); }

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};
inline constexpr Duration MaxDuration{INT64_MAX};

// Reads Go's duration text: an optional sign, then terms of a decimal
// number (with optional fraction) and a unit (ns, us, µs, μs, ms, s, m, h);
// "0" alone is zero. Errors read exactly as Go's:
//   time: invalid duration "x"
//   time: missing unit in duration "10"
//   time: unknown unit "d" in duration "1d"
merrors::Result<Duration> ParseDuration(std::string_view text);

// Go's `quote` of the time package, used in its error texts: printable
// ASCII kept (with \" and \\), every other byte as \xNN.
std::string TimeQuote(std::string_view s);

// Writes String() (so test failures print duration text).
std::ostream& operator<<(std::ostream& os, Duration d);

}  // namespace spedra::mtime

template <>
struct fmt::formatter<spedra::mtime::Duration> : fmt::formatter<std::string_view> {
  auto format(const spedra::mtime::Duration& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
