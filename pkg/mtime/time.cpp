/*
 * Keeps an instant as seconds since 1970 plus nanoseconds, with a zone and its offset, and turns
 * it into calendar fields, text and JSON. FromUnix normalises the parts and settles the offset;
 * Date, Add and the zone changes build their results through it. Calendar getters add the offset
 * to the seconds and convert the day number to a civil date. Local offsets come from
 * LocalOffsetAt, whose per-thread memory goes stale when a shared generation counter moves.
 */
#include "pkg/mtime/time.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include <ctime>
#include <ostream>

#include "pkg/mtext/go_value.h"
#include "pkg/mtime/layout_parse.h"

namespace spedra::mtime {

namespace {

constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward minus infinity, where C++ division rounds toward zero. Second -1 must fall on day
// -1, but -1 / 86400 is 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its counting year and shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 era is 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February; the return line adds the
  // year that DaysFromCivil takes off for them.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

// Go's norm: moves whole multiples of base from lo into hi.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    // Borrows just enough to bring lo into [0, base): with base 60, both -1 and -60 borrow 1 and
    // become 59 and 0.
    const int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    const int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

// "2006-01-02T15:04:05" of t in its own zone.
void AppendDateTime(std::string& out, const Time& t) {
  AppendInt(out, t.Year(), 4);
  out.push_back('-');
  AppendInt(out, t.Month(), 2);
  out.push_back('-');
  AppendInt(out, t.Day(), 2);
  out.push_back('T');
  AppendInt(out, t.Hour(), 2);
  out.push_back(':');
  AppendInt(out, t.Minute(), 2);
  out.push_back(':');
  AppendInt(out, t.Second(), 2);
}

void AppendZone(std::string& out, const Time& t, bool colon) {
  if (t.OffsetSeconds() == 0) {
    out.push_back('Z');
    return;
  }
  // Seconds of the offset are cut off. The sign is written and then removed so that / and % work
  // on a positive count: -12600 s is -210 minutes, written -03:30 or -0330.
  int zone = t.OffsetSeconds() / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (colon) out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

int64_t SaturatingNanos(double f) {
  // As a double this literal is 2^63, one past INT64_MAX. Casting a double outside the range is
  // undefined, so both ends are caught before the cast.
  if (f >= 9223372036854775807.0) return INT64_MAX;
  if (f <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(f);
}

}  // namespace

namespace {

// Bumped whenever the process's zone may have changed, so that no thread
// keeps an offset it looked up under the old rules.
std::atomic<uint64_t> zoneGeneration{0};

}  // namespace

void LocalZoneChanged() {
  tzset();
  // Bumped after tzset(), so a thread that sees the new number looks up under the new rules. The
  // other way round it could store an old offset under the new generation.
  zoneGeneration.fetch_add(1, std::memory_order_release);
}

int LocalOffsetAt(int64_t unix_sec) {
  // localtime_r takes the C library's zone lock on every call, and every
  // Now() of every thread ends here: a thread remembers the offset of the
  // last second it asked about.
  struct Remembered {
    int64_t sec = 0;
    uint64_t generation = 0;
    int offset = 0;
    bool valid = false;
  };
  thread_local Remembered last;
  // Read before the lookup, so a zone change during localtime_r leaves the entry with the old
  // number and the next call asks again.
  const uint64_t generation = zoneGeneration.load(std::memory_order_acquire);
  if (last.valid && last.sec == unix_sec && last.generation == generation) return last.offset;
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // A failed conversion counts as offset 0 and is not remembered.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  last = Remembered{unix_sec, generation, static_cast<int>(tm.tm_gmtoff), true};
  return last.offset;
}

Time::Time() : sec_(kZeroUnix), nsec_(0), offset_(0), zone_(Zone::kUTC) {}

Time Time::FromUnix(int64_t sec, int64_t nsec, Zone zone, int offset_seconds) {
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t n = nsec / 1000000000;
    sec += n;
    nsec -= n * 1000000000;
    // Division toward zero can leave a negative remainder: nsec -1 gives n 0, then borrows a
    // second and becomes 999999999. The comparisons rely on nsec_ being in [0, 1e9).
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = zone;
  switch (zone) {
    case Zone::kUTC:
      t.offset_ = 0;
      break;
    case Zone::kLocal:
      t.offset_ = LocalOffsetAt(sec);
      break;
    case Zone::kFixed:
      t.offset_ = offset_seconds;
      break;
  }
  return t;
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns, Zone::kLocal);
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

int64_t Time::UnixNano() const {
  // 64-bit nanoseconds span about 292 years either side of 1970, far less than sec_ can hold, so
  // the product is formed in 128 bits and clamped.
  const __int128 v = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

int Time::Year() const { return static_cast<int>(CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).year); }
int Time::Month() const { return CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).month; }
int Time::Day() const { return CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).day; }
int Time::Hour() const {
  const int64_t local = sec_ + offset_;
  return static_cast<int>((local - FloorDiv(local, kSecondsPerDay) * kSecondsPerDay) / 3600);
}
int Time::Minute() const {
  const int64_t local = sec_ + offset_;
  return static_cast<int>((local - FloorDiv(local, 3600) * 3600) / 60);
}
int Time::Second() const {
  const int64_t local = sec_ + offset_;
  return static_cast<int>(local - FloorDiv(local, 60) * 60);
}
int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  const int64_t days = FloorDiv(sec_ + offset_, kSecondsPerDay);
  // days % 7 may be negative, hence the + 7. Sunday is 0: day 0 gives 4, and day -1 gives 10 % 7 =
  // 3, a Wednesday.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}
int Time::YearDay() const {
  const int64_t days = FloorDiv(sec_ + offset_, kSecondsPerDay);
  const Civil c = CivilFromDays(days);
  return static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::UTC() const { return FromUnix(sec_, nsec_, Zone::kUTC); }
Time Time::Local() const { return FromUnix(sec_, nsec_, Zone::kLocal); }
Time Time::InFixedZone(int offset_seconds) const { return FromUnix(sec_, nsec_, Zone::kFixed, offset_seconds); }

Time Time::Add(Duration d) const {
  const int64_t ns = d.Nanoseconds();
  // Whole seconds and the rest are added apart, and FromUnix carries the nanoseconds. A local time
  // gets its offset looked up again for the new instant.
  return FromUnix(sec_ + ns / 1000000000, nsec_ + ns % 1000000000, zone_, offset_);
}

Duration Time::Sub(const Time& u) const {
  const __int128 v = (static_cast<__int128>(sec_) - u.sec_) * 1000000000 + (nsec_ - u.nsec_);
  if (v > INT64_MAX) return Duration(INT64_MAX);
  if (v < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(v));
}

Time Time::AddDate(int years, int months, int days) const {
  // Date carries fields that run over: 31 January plus one month is 31 February, which comes out
  // as 3 March, or 2 March in a leap year.
  return Date(Year() + years, Month() + months, Day() + days, Hour(), Minute(), Second(), nsec_, zone_, offset_);
}

bool Time::Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
bool Time::After(const Time& u) const { return sec_ > u.sec_ || (sec_ == u.sec_ && nsec_ > u.nsec_); }
bool Time::Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
std::strong_ordering Time::operator<=>(const Time& u) const {
  if (sec_ != u.sec_) return sec_ <=> u.sec_;
  return nsec_ <=> u.nsec_;
}

std::string Time::String() const { return FormatRFC3339Nano(*this); }

std::string Time::MarshalJSON() const { return "\"" + FormatRFC3339Nano(*this) + "\""; }

merrors::Status Time::UnmarshalJSON(const nlohmann::json& value) {
  if (value.is_string()) {
    auto t = ParseRFC3339(value.get_ref<const std::string&>());
    if (!t) return merrors::Fail(t.error());
    *this = *t;
    return {};
  }
  if (value.is_number()) {
    *this = FromUnix(0, SaturatingNanos(value.get<double>()), Zone::kLocal);
    return {};
  }
  return merrors::Failf("cannot parse {}:{} as time", mtext::GoTypeName(value), mtext::GoPrint(value));
}

merrors::Status Time::UnmarshalJSONText(std::string_view json_text) {
  nlohmann::json v = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return merrors::Failf("invalid JSON for time: {}", json_text);
  return UnmarshalJSON(v);
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec, Zone::kLocal);
}

Duration Since(const Time& t) { return Now().Sub(t); }
Duration Until(const Time& t) { return t.Sub(Now()); }

Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone, int offset_seconds) {
  int64_t y = year;
  int64_t m = month - 1;
  // The month is zero-based here so that it carries like the other fields: month 13 becomes
  // January of the next year and month 0 December of the year before.
  Norm(y, m, 12);
  int64_t s = sec;
  int64_t ns = nsec;
  int64_t mi = min;
  int64_t h = hour;
  int64_t d = day;
  // Smallest unit first, so that each carry reaches the next one: 23:59:60 becomes 00:00:00 a day
  // later.
  Norm(s, ns, 1000000000);
  Norm(mi, s, 60);
  Norm(h, mi, 60);
  Norm(d, h, 24);
  const int64_t days = DaysFromCivil(y, m + 1, 1) + (d - 1);
  int64_t unix = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
  switch (zone) {
    case Zone::kUTC:
      break;
    case Zone::kFixed:
      unix -= offset_seconds;
      break;
    case Zone::kLocal: {
      // The offset is looked up at the wall time taken as UTC first, then
      // again at the corrected instant in case a transition lies between.
      const int off1 = LocalOffsetAt(unix);
      const int off2 = LocalOffsetAt(unix - off1);
      // Say the offset goes from 3600 to 7200 at instant T and the wall time reads T + 1800. off1,
      // taken at T + 1800, is 7200; off2, taken at T - 5400, is 3600. The result T - 1800 lies
      // before the change, where 3600 holds.
      unix -= off2 == off1 ? off1 : off2;
      break;
    }
  }
  return Time::FromUnix(unix, ns, zone, offset_seconds);
}

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.String(); }

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  AppendDateTime(out, t);
  AppendZone(out, t, true);
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendDateTime(out, t);
  if (t.Nanosecond() != 0) {
    std::string frac;
    // Padded to nine digits before the zeros are trimmed: 50000000 ns is 050000000 and then .05,
    // where unpadded digits would read .5.
    AppendInt(frac, t.Nanosecond(), 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  AppendZone(out, t, true);
  return out;
}

std::string FormatLogTime(const Time& t) {
  std::string out;
  out.reserve(28);
  AppendDateTime(out, t);
  out.push_back('.');
  // Milliseconds are cut, not rounded, so 999999999 ns prints 999 and needs no carry into the
  // seconds.
  AppendInt(out, t.Nanosecond() / 1000000, 3);
  AppendZone(out, t, false);
  return out;
}

std::string FormatClock(const Time& t) {
  std::string out;
  AppendInt(out, t.Hour(), 2);
  out.push_back(':');
  AppendInt(out, t.Minute(), 2);
  return out;
}

merrors::Result<Time> ParseRFC3339(std::string_view text) {
  auto f = internal::ParseLayout(kRFC3339, text);
  if (!f) return merrors::Fail(f.error());
  // Z is plain UTC. An offset of +00:00 sets has_offset instead and goes on to the local zone
  // check below.
  if (f->utc || !f->has_offset) {
    return Date(f->year, f->month, f->day, f->hour, f->min, f->sec, f->nsec, Zone::kUTC);
  }
  Time t = Date(f->year, f->month, f->day, f->hour, f->min, f->sec, f->nsec, Zone::kFixed, f->offset);
  // The local zone when it has this offset at that instant, as Go does.
  if (LocalOffsetAt(t.Unix()) == f->offset) return t.Local();
  return t;
}

}  // namespace spedra::mtime
