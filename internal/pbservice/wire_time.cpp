/*
 * Turns a put's two time fields into one instant; seconds are compared with both bounds, since
 * negating INT64_MIN would overflow.
 */
#include "internal/pbservice/wire_time.h"

namespace spedra::pbservice {

merrors::Result<mtime::Time> PutTime(std::string_view what, int64_t nanos, int64_t seconds) {
  if (nanos != 0) return mtime::Unix(0, nanos);
  if (seconds > kMaxWireSeconds || seconds < -kMaxWireSeconds) {
    return merrors::Failf("{} {} seconds is out of range [{}, {}]", what, seconds, -kMaxWireSeconds, kMaxWireSeconds);
  }
  return mtime::Unix(seconds, 0);
}

}  // namespace spedra::pbservice
