/*
 * Turns size rules into a shuffled table in which each entry stands for 0.01% of the items. Each
 * rule is split at the space and the dash, its numbers are parsed, and its share of entries is
 * drawn from its range. The first fault ends the build with an error that quotes the rule, except
 * for a total that falls short, which belongs to the whole list. The draws and the shuffle share
 * one generator, so a change in the number or order of draws changes the resulting tables.
 */
#include "internal/loadtest/itemsizes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "pkg/mtext/quote.h"

namespace spedra::loadtest {

namespace {

// Empty parts are kept, so a doubled separator yields an extra part and fails the two-part tests
// in newItemSizes. An empty string gives one empty part.
std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The number parsers' error texts, as the tool has always printed them.
merrors::Error NumberError(std::string_view fn, const std::string& text, bool range) {
  return merrors::Error(fmt::format("strconv.{}: parsing {}: {}", fn, mtext::Quote(text),
                                    range ? "value out of range" : "invalid syntax"));
}

merrors::Result<double> ParsePercent(const std::string& text) {
  std::string_view v = text;
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  double out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Leftover text counts as a syntax error even after an out-of-range number: "1e999x" is invalid
  // syntax, "1e999" is out of range.
  if (v.empty() || end != v.data() + v.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return merrors::Fail(NumberError("ParseFloat", text, false));
  }
  if (ec == std::errc::result_out_of_range) return merrors::Fail(NumberError("ParseFloat", text, true));
  return out;
}

merrors::Result<int64_t> ParseSize(const std::string& text) {
  std::string_view v = text;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || v[0] == '-' || end != v.data() + v.size())
    return merrors::Fail(NumberError("ParseInt", text, false));
  if (ec == std::errc::result_out_of_range) return merrors::Fail(NumberError("ParseInt", text, true));
  if (ec != std::errc()) return merrors::Fail(NumberError("ParseInt", text, false));
  return out;
}

std::string WithoutCommas(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  return s;
}

}  // namespace

merrors::Result<ItemSizeTable> newItemSizes(const std::vector<std::string>& cfgs) {
  ItemSizeTable table;
  table.reserve(kItemSizesLen);
  std::mt19937_64 gen(0);
  for (const std::string& cfg : cfgs) {
    const std::string q = mtext::Quote(cfg);
    const auto format_error = [&] { return merrors::Failf("unable to parse {}; format should be \"x% y-z\"", q); };
    const std::vector<std::string> parts = SplitAll(cfg, ' ');
    if (parts.size() != 2) return format_error();
    if (parts[0].empty() || parts[0].back() != '%')
      return merrors::Failf("unable to parse {}; missing percent sign", q);
    auto x = ParsePercent(parts[0].substr(0, parts[0].size() - 1));
    if (!x) return merrors::Fail(x.error().Wrap(fmt::format("unable to parse {}; invalid percentage", q)));
    const std::vector<std::string> range = SplitAll(parts[1], '-');
    if (range.size() != 2) return format_error();
    auto y = ParseSize(WithoutCommas(range[0]));
    if (!y) return merrors::Fail(y.error().Wrap(fmt::format("unable to parse {}; invalid minimum", q)));
    auto z = ParseSize(WithoutCommas(range[1]));
    if (!z) return merrors::Fail(z.error().Wrap(fmt::format("unable to parse {}; invalid maximum", q)));
    const uint64_t lo = static_cast<uint64_t>(std::min(*y, *z));
    const uint64_t hi = static_cast<uint64_t>(std::max(*y, *z));
    const double hundredfold = *x * 100;
    // 50.5% gives 5050 entries; 12.345% gives 1234, the fraction being dropped. The bounds are
    // tested first because converting a NaN or an oversized double to an integer is undefined;
    // such a percentage gets no entries.
    const uint64_t n = (std::isfinite(hundredfold) && hundredfold > 0 && hundredfold < 9223372036854775808.0)
                           ? static_cast<uint64_t>(hundredfold)
                           : 0;
    for (uint64_t i = 0; i < n; ++i) {
      // The distribution includes both its ends, so the larger size itself is never drawn:
      // 1000-2000 gives 1000 to 1999. Equal sizes need their own branch, since hi - lo - 1 would
      // wrap around to the largest uint64_t.
      table.push_back(lo == hi ? lo : lo + std::uniform_int_distribution<uint64_t>(0, hi - lo - 1)(gen));
      // Tested inside the loop so that a huge percentage stops at entry 10,001 instead of filling
      // memory.
      if (table.size() > kItemSizesLen)
        return merrors::Failf("unable to parse {}; percentages don't add up to 100%", q);
    }
  }
  if (table.size() != kItemSizesLen) return merrors::Failf("unable to parse; percentages don't add up to 100%");
  // Fisher-Yates shuffle from the end. The size test above rules out an empty table, for which
  // size() - 1 would wrap.
  for (size_t i = table.size() - 1; i > 0; --i) {
    std::swap(table[i], table[std::uniform_int_distribution<size_t>(0, i)(gen)]);
  }
  return table;
}

}  // namespace spedra::loadtest
