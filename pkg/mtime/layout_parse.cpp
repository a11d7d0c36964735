/*
 * Reads a value by walking the layout: NextStdChunk cuts off the literal text up to the next known
 * element, Skip matches that text against the value, and a switch reads the element from the front
 * of the value. Both strings are views that shrink from the left, while the full originals are
 * kept for the error texts. Once the layout ends, the 12-hour clock and the day of the month are
 * settled, since they depend on more than one element.
 */
#include "pkg/mtime/layout_parse.h"

#include <string>

#include "pkg/mtime/duration.h"

namespace spedra::mtime::internal {

namespace {

enum Std {
  kNone,
  kLongYear,        // 2006
  kZeroMonth,       // 01
  kZeroDay,         // 02
  kHour,            // 15
  kHour12,          // 3
  kZeroMinute,      // 04
  kZeroSecond,      // 05
  kPM,              // PM
  kISO8601ColonTZ,  // Z07:00
  kUnsupported,
};

struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  std::string_view std_str;
  std::string_view suffix;
};

// Finds the leftmost element. For 15:04 the first call gives an empty prefix, kHour and the suffix
// :04; the second gives the prefix : and kZeroMinute. With no element left, the whole layout is
// the prefix and std is kNone.
Chunk NextStdChunk(std::string_view layout) {
  for (size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    Std std = kNone;
    size_t len = 0;
    switch (c) {
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit minus 1. 03 and 06 are taken as whole elements that
          // ParseLayout rejects; otherwise the 3 of 03 would be read as kHour12.
          static constexpr Std kZero[] = {kZeroMonth, kZeroDay, kUnsupported, kZeroMinute, kZeroSecond, kUnsupported};
          std = kZero[layout[i + 1] - '1'];
          len = 2;
        }
        break;
      case '1':
        if (i + 1 < layout.size() && layout[i + 1] == '5') {
          std = kHour;
          len = 2;
        }
        break;
      case '2':
        if (layout.substr(i, 4) == "2006") {
          std = kLongYear;
          len = 4;
        }
        break;
      case '3':
        std = kHour12;
        len = 1;
        break;
      case 'P':
        if (i + 1 < layout.size() && layout[i + 1] == 'M') {
          std = kPM;
          len = 2;
        }
        break;
      case 'Z':
        if (layout.substr(i, 6) == "Z07:00") {
          std = kISO8601ColonTZ;
          len = 6;
        }
        break;
      default:
        break;
    }
    if (std != kNone) {
      return {layout.substr(0, i), std, layout.substr(i, len), layout.substr(i + len)};
    }
  }
  return {layout, kNone, {}, {}};
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits, exactly two when fixed.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  // A lone digit is accepted when not fixed: 9:05 gives 9 and leaves :05, while 123 gives 12 and
  // leaves 3. On failure s and out stay as they were.
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    // Characters matched before a mismatch stay consumed, so the caller's error quotes the value
    // from the first character that differs.
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  // month must be 1 to 12; ParseLayout has returned with a range error for other months before it
  // gets here.
  return kDays[month - 1];
}

merrors::Error CannotParse(std::string_view layout, std::string_view value, std::string_view value_elem,
                           std::string_view layout_elem) {
  return merrors::Error("parsing time " + TimeQuote(value) + " as " + TimeQuote(layout) + ": cannot parse " +
                        TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
}

merrors::Error WithMessage(std::string_view value, std::string_view message) {
  return merrors::Error("parsing time " + TimeQuote(value) + std::string(message));
}

}  // namespace

merrors::Result<ParsedFields> ParseLayout(std::string_view alayout, std::string_view avalue) {
  ParsedFields f;
  std::string_view layout = alayout;
  std::string_view value = avalue;
  bool pm_set = false;
  bool am_set = false;
  for (;;) {
    Chunk chunk = NextStdChunk(layout);
    if (!Skip(value, chunk.prefix)) return merrors::Fail(CannotParse(alayout, avalue, value, chunk.prefix));
    if (chunk.std == kNone) {
      if (!value.empty()) return merrors::Fail(WithMessage(avalue, ": extra text: " + TimeQuote(value)));
      break;
    }
    layout = chunk.suffix;
    // Kept because reading may consume part of the value before it fails, and the error quotes the
    // text from the start of the element.
    const std::string_view hold = value;
    bool bad = false;
    std::string_view range_err;
    switch (chunk.std) {
      case kLongYear: {
        if (value.size() < 4 || !IsDigit(value, 0)) {
          bad = true;
          break;
        }
        int y = 0;
        for (size_t i = 0; i < 4; ++i) {
          if (!IsDigit(value, i)) {
            bad = true;
            break;
          }
          y = y * 10 + (value[i] - '0');
        }
        // The break inside the for loop leaves that loop alone; this one leaves the switch before
        // f.year is set.
        if (bad) break;
        f.year = y;
        value.remove_prefix(4);
        break;
      }
      case kZeroMonth:
        bad = !GetNum(value, true, f.month);
        if (!bad && (f.month <= 0 || f.month > 12)) range_err = "month";
        break;
      case kZeroDay:
        // Any day 1-99 here; the month/day combination is checked at the end.
        bad = !GetNum(value, true, f.day);
        break;
      case kHour:
        bad = !GetNum(value, false, f.hour);
        if (!bad && (f.hour < 0 || f.hour >= 24)) range_err = "hour";
        break;
      case kHour12:
        bad = !GetNum(value, false, f.hour);
        // Both 0 and 12 are accepted. The AM and PM rule waits until after the loop, since PM
        // follows the hour in a layout such as 3:04PM.
        if (!bad && (f.hour < 0 || f.hour > 12)) range_err = "hour";
        break;
      case kZeroMinute:
        bad = !GetNum(value, true, f.min);
        if (!bad && (f.min < 0 || f.min >= 60)) range_err = "minute";
        break;
      case kZeroSecond: {
        bad = !GetNum(value, true, f.sec);
        if (bad) break;
        if (f.sec < 0 || f.sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the input that the layout does not spell out.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          size_t n = 2;
          while (n < value.size() && IsDigit(value, n)) ++n;
          // Digits past nanoseconds are dropped.
          const size_t digits = std::min<size_t>(n - 1, 9);
          // For .25 two digits give 25, then seven multiplications by ten give 250000000. At most
          // nine digits keep the value within int.
          int ns = 0;
          for (size_t i = 1; i <= digits; ++i) ns = ns * 10 + (value[i] - '0');
          for (size_t i = digits; i < 9; ++i) ns *= 10;
          f.nsec = ns;
          value.remove_prefix(n);
        }
        break;
      }
      case kPM: {
        if (value.size() < 2) {
          bad = true;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == "PM") {
          pm_set = true;
        } else if (p == "AM") {
          am_set = true;
        } else {
          bad = true;
        }
        break;
      }
      case kISO8601ColonTZ: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          f.utc = true;
          break;
        }
        // The form is sign, two digits, colon, two digits, as in +07:00, so the colon sits at
        // index 3. The sign itself is checked further down.
        if (value.size() < 6 || value[3] != ':') {
          bad = true;
          break;
        }
        std::string_view hh = value.substr(1, 2);
        std::string_view mm = value.substr(4, 2);
        const char sign = value[0];
        value.remove_prefix(6);
        int hr = 0;
        int mn = 0;
        if (!GetNum(hh, true, hr) || !GetNum(mm, true, mn)) {
          bad = true;
          break;
        }
        // Go accepts offsets up to 24 hours or 60 minutes.
        if (hr > 24) range_err = "time zone offset hour";
        if (mn > 60) range_err = "time zone offset minute";
        // -03:30 gives (3 * 60 + 30) * 60 = 12600 seconds, then -12600.
        f.offset = (hr * 60 + mn) * 60;
        if (sign == '-') {
          f.offset = -f.offset;
        } else if (sign != '+') {
          bad = true;
        }
        f.has_offset = true;
        break;
      }
      // kUnsupported ends up here and becomes a "cannot parse" error.
      default:
        bad = true;
        break;
    }
    // Tested before bad, so an out-of-range number is reported as such when both are set.
    if (!range_err.empty()) {
      return merrors::Fail(WithMessage(avalue, ": " + std::string(range_err) + " out of range"));
    }
    if (bad) return merrors::Fail(CannotParse(alayout, avalue, hold, chunk.std_str));
  }
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0. Without either mark the hour is left as
  // read.
  if (pm_set && f.hour < 12) {
    f.hour += 12;
  } else if (am_set && f.hour == 12) {
    f.hour = 0;
  }
  // Elements missing from the layout keep their defaults, year 0, month 1 and day 1, so a
  // clock-only layout passes. IsLeap counts year 0 as a leap year.
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) {
    return merrors::Fail(WithMessage(avalue, ": day out of range"));
  }
  return f;
}

}  // namespace spedra::mtime::internal
