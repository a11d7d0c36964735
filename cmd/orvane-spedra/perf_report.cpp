/*
 * Turns numbers into report text and string lists into CSV records. Both report functions build
 * two spellings of one value, the plain `a` and the formatted `b`, and add ", or" with `b` when
 * the two differ as text. No state is kept between calls.
 */
#include "cmd/orvane-spedra/perf_report.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace spedra::orvane_spedra {

std::string cachePerfThousandsSep(int64_t value, std::string_view label) {
  const std::string a = std::to_string(value);
  // Working on the text avoids negating the value, which the lowest int64_t could not survive.
  const size_t sign = value < 0 ? 1 : 0;
  std::string b = a.substr(0, sign);
  const size_t digits = a.size() - sign;
  for (size_t i = 0; i < digits; ++i) {
    // The comma goes where a multiple of three digits remains: 1234567 gets one at i = 1 (6 left)
    // and i = 4 (3 left). `i > 0` stops 100000 from starting with one.
    if (i > 0 && (digits - i) % 3 == 0) b += ',';
    b += a[sign + i];
  }
  std::string line = fmt::format("{} {}", a, label);
  if (a != b) line += ", or " + b;
  return line;
}

namespace {

std::string Printf(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

std::string cachePerfHumanSize(double value, std::string_view label, std::string_view unit) {
  std::string a = Printf("%.2f", value);
  if (a.size() >= 3 && a.compare(a.size() - 3, 3, ".00") == 0) a.resize(a.size() - 3);

  // The space belongs to the prefix, so 5.5 gives "5.5rps" but 3456.789 gives "3.38 Krps".
  static constexpr const char* kPrefixes[] = {"", " K", " M", " G", " T", " P", " E", " Z", " Y"};
  constexpr size_t kLast = std::size(kPrefixes) - 1;
  size_t prefix = 0;
  double scaled = value;
  // Rounding up before the test moves 999.5 on to 0.98 K, so %.3g and %.4g never meet a value that
  // rounds to 1000 and print an exponent.
  while (std::ceil(scaled) >= 1000 && prefix < kLast) {
    scaled /= 1024;
    ++prefix;
  }
  std::string b;
  if (prefix == 0) {
    b = Printf("%.4g", scaled);
  } else if (std::ceil(scaled) >= 1000) {
    b = Printf("%.0f", scaled) + kPrefixes[prefix];  // past yotta: whole units of it
  } else {
    b = Printf(scaled < 1 ? "%.2g" : "%.3g", scaled) + kPrefixes[prefix];
  }
  std::string line = fmt::format("{} {}", a, label);
  if (a != b) line += fmt::format(", or {}{}", b, unit);
  return line;
}

std::string CSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    // An empty field stays bare, and the emptiness test guards `f[0]`.
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f[0] == ' ' || f[0] == '\t'));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace spedra::orvane_spedra
