/*
 * Spreads a duration evenly over about 90% to 110% of its size by adding a random part of up to a
 * fifth to nine tenths of it, with the sign put back at the end.
 */
#include "pkg/mtime/jitter.h"

#include <cmath>
#include <random>

namespace spedra::mtime {

namespace {
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return gen;
}
}  // namespace

Duration Jitter(Duration d) {
  double a = std::fabs(static_cast<double>(d.Nanoseconds()));
  if (a == 0) a = 1;
  // For 10 ns n is 3, so r is 0, 1 or 2 and the result is 9, 10 or 11.
  const auto n = static_cast<int64_t>(a / 5 + 1);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  const auto r = static_cast<double>(dist(Generator()));
  double result = r + a - a / 10;
  if (result < 1) result = 1;
  if (d.Nanoseconds() < 0) result = -result;
  // 1.1 times the largest duration does not fit: stay at the range's ends.
  if (result >= 9223372036854775807.0) return Duration(INT64_MAX);
  if (result <= -9223372036854775808.0) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(result));
}

}  // namespace spedra::mtime
