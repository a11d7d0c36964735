/*
 * Picks a random length around the magnitude of a duration, then puts the sign back; one generator
 * per thread spares concurrent callers a lock.
 */
#include "herdly/workerwrappers/jitter.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace spedra::herdly::workerwrappers::internal {
namespace {

std::mt19937_64& Source() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

}  // namespace

mtime::Duration Jitter(mtime::Duration d) {
  double a = std::fabs(static_cast<double>(d.Nanoseconds()));
  if (a == 0) a = 1;
  // For 60 s, r spans 0 to 12 s and the result 54 to 66 s; the + 1 keeps n - 1 from wrapping below
  // 5 ns.
  const auto n = static_cast<uint64_t>(a / 5) + 1;
  const auto r = std::uniform_int_distribution<uint64_t>(0, n - 1)(Source());
  double result = static_cast<double>(r) + a - a / 10;
  if (result < 1) result = 1;
  if (d.Nanoseconds() < 0) result = -result;
  // 1.1 times a duration near the 64-bit limit would not fit.
  constexpr double kLimit = 9223372036854774784.0;  // largest double below 2^63
  if (result > kLimit) result = kLimit;
  if (result < -kLimit) result = -kLimit;
  return mtime::Duration(static_cast<int64_t>(result));
}

}  // namespace spedra::herdly::workerwrappers::internal
