/*
 * Turns tracking records into bytes and back, and builds and splits the text keys that name and
 * order them. An encoded value is a constant prefix of two type definitions followed by one record
 * message; decoding passes over the definitions and reads fields by their step from the previous
 * one. The writers and readers mirror each other, so a change to a number format, field position
 * or type number has to be made on both sides. Keys join their parts with NUL bytes, which works
 * only for namespaces and keys that validateNamespaceKey accepts.
 */
#include "pkg/mcache/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

namespace spedra::mcache {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kYearOneToUnix = 62135596800;
// The sign of a type number tells messages apart: negated it heads the definition of the type,
// positive it heads a value.
constexpr int64_t kRecordTypeID = 65;
constexpr int64_t kTimeTypeID = 66;
// One version byte, 8 bytes of seconds, 4 of nanoseconds and 2 of zone offset in minutes.
constexpr uint64_t kTimeValueLen = 15;
constexpr int kFieldCount = 7;

// --- Primitive writers -----------------------------------------------------

void AppendUint(std::string& out, uint64_t u) {
  // Up to 127 the value is its own byte. Above that comes a byte holding 256 minus the count of
  // value bytes, then those bytes with the highest first: 300 becomes FE 01 2C.
  if (u <= 0x7F) {
    out.push_back(static_cast<char>(u));
    return;
  }
  char buf[8];
  int n = 0;
  for (uint64_t v = u; v != 0; v >>= 8) buf[7 - n++] = static_cast<char>(v & 0xFF);
  out.push_back(static_cast<char>(256 - n));
  out.append(buf + 8 - n, n);
}

void AppendInt(std::string& out, int64_t i) {
  // The lowest bit carries the sign and the rest the value, complemented when negative: 65 becomes
  // 130 and -65 becomes 129. Working unsigned keeps the shift defined for INT64_MIN too.
  const uint64_t u = i < 0 ? ((~static_cast<uint64_t>(i)) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  AppendUint(out, u);
}

void AppendText(std::string& out, std::string_view s) {
  AppendUint(out, s.size());
  out.append(s);
}

void AppendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A whole message: its length, then the type number and body.
std::string Message(int64_t type_id, std::string_view body) {
  // The type number has a variable width and counts towards the length, so it is encoded before
  // the length can be written.
  std::string rest;
  AppendInt(rest, type_id);
  rest.append(body);
  std::string out;
  AppendUint(out, rest.size());
  out.append(rest);
  return out;
}

// The names, their order and the type numbers end up in front of each encoded record. The order
// also fixes the field positions that EncodeDbEntry and ReadRecordBody use as plain numbers, so
// the three must agree.
std::string BuildPrefix() {
  // One field-list entry of the record type: name, type number, end.
  auto field_type = [](std::string_view name, int64_t type_id) {
    std::string f;
    // Definitions use the same stepping as records: each 1 moves on to the next field, and the
    // closing 0 ends the structure.
    AppendUint(f, 1);
    AppendText(f, name);
    AppendUint(f, 1);
    AppendInt(f, type_id);
    AppendUint(f, 0);
    return f;
  };
  // The common part of a type definition: name and type number.
  auto common = [](std::string_view name, int64_t type_id) {
    std::string c;
    AppendUint(c, 1);
    AppendText(c, name);
    AppendUint(c, 1);
    AppendInt(c, type_id);
    AppendUint(c, 0);
    return c;
  };

  std::string record_def;
  AppendUint(record_def, 3);  // a record type
  AppendUint(record_def, 1);  // its common part
  record_def += common("dbEntry", kRecordTypeID);
  AppendUint(record_def, 1);  // the field list
  AppendUint(record_def, kFieldCount);
  record_def += field_type("Creation", kTimeTypeID);
  record_def += field_type("Expiration", kTimeTypeID);
  record_def += field_type("Access", kTimeTypeID);
  // Type 3 goes with values written by AppendUint and type 2 with those written by AppendInt,
  // which is why only Size has 2.
  record_def += field_type("Retention", 3);
  record_def += field_type("Rank", 3);
  record_def += field_type("Size", 2);
  record_def += field_type("BlobHash", 3);
  AppendUint(record_def, 0);  // end of the record type
  AppendUint(record_def, 0);  // end of the definition

  std::string time_def;
  AppendUint(time_def, 5);  // an encoder-defined type: opaque bytes
  AppendUint(time_def, 1);  // its common part
  time_def += common("Time", kTimeTypeID);
  AppendUint(time_def, 0);  // end of the type
  AppendUint(time_def, 0);  // end of the definition

  return Message(-kRecordTypeID, record_def) + Message(-kTimeTypeID, time_def);
}

merrors::Status AppendTime(std::string& out, const mtime::Time& t) {
  if (!TimeFitsRecord(t)) return merrors::Failf("time {} is out of the range a record can hold", t.Unix());
  // -1 marks UTC in the stored offset, so a real offset of minus one minute has to be refused
  // below or it would read back as UTC.
  int16_t offset_min = -1;
  if (t.GetZone() != mtime::Zone::kUTC) {
    const int offset = t.OffsetSeconds();
    if (offset % 60 != 0) return merrors::Failf("Time.MarshalBinary: zone offset has fractional minute");
    const int minutes = offset / 60;
    if (minutes < -32768 || minutes == -1 || minutes > 32767) {
      return merrors::Failf("Time.MarshalBinary: unexpected zone offset");
    }
    offset_min = static_cast<int16_t>(minutes);
  }
  AppendUint(out, kTimeValueLen);
  out.push_back(1);  // version
  // Seconds are stored counted from year one; the Unix epoch itself is stored as 62135596800. The
  // sum is unsigned, and ReadTime undoes it with an unsigned subtraction.
  AppendBigEndian(out, static_cast<uint64_t>(t.Unix()) + static_cast<uint64_t>(kYearOneToUnix), 8);
  AppendBigEndian(out, static_cast<uint32_t>(t.Nanosecond()), 4);
  AppendBigEndian(out, static_cast<uint16_t>(offset_min), 2);
  return {};
}

// The unset time: the zero instant with no zone attached. Exactly this
// value is left out of a record.
bool Unset(const mtime::Time& t) { return t.IsZero() && t.GetZone() == mtime::Zone::kUTC; }

// --- Reading ---------------------------------------------------------------

merrors::Error DecodeError(std::string_view what) {
  // The decoding failures below all come through here, so callers can recognise them by the tag
  // whatever the text says.
  return merrors::Error::Tagged(fmt::format("decoding tracking record: {}", what), ErrUndecodableRecord);
}

// Reads from one message inside a larger value. Positions are offsets into the whole value, so one
// reader's position can be handed to another, while end_ stops reads at the message's end. pos_
// must stay at or below end_, and end_ within the data: the length checks subtract unsigned
// numbers and would wrap otherwise.
class ByteReader {
 public:
  ByteReader(std::string_view data, size_t end) : data_(data), end_(end) {}

  size_t pos() const { return pos_; }
  void set_pos(size_t p) { pos_ = p; }

  merrors::Result<uint64_t> Uint() {
    if (pos_ >= end_) return merrors::Fail(DecodeError("unexpected end of data"));
    const auto b = static_cast<uint8_t>(data_[pos_++]);
    if (b <= 0x7F) return b;
    // The inverse of AppendUint's length byte: FF announces 1 byte and F8 announces 8. Anything
    // from 80 to F7 would announce more than a uint64_t holds.
    const int n = 256 - b;
    if (n > 8) return merrors::Fail(DecodeError(fmt::format("invalid unsigned integer length byte {:#x}", b)));
    if (end_ - pos_ < static_cast<size_t>(n)) return merrors::Fail(DecodeError("unexpected end of data"));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }

  merrors::Result<int64_t> Int() {
    auto u = Uint();
    if (!u) return merrors::Fail(u.error());
    const uint64_t x = *u;
    // Undoes AppendInt: 129 has its low bit set, so 64 is complemented to -65.
    return static_cast<int64_t>((x & 1) ? ~(x >> 1) : (x >> 1));
  }

  // The result is a view into the data given to the constructor and lives no longer than that
  // data.
  merrors::Result<std::string_view> Bytes(size_t n) {
    if (end_ - pos_ < n) return merrors::Fail(DecodeError("unexpected end of data"));
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  std::string_view data_;
  size_t end_;
  size_t pos_ = 0;
};

uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  // The cast to uint8_t stops bytes from 80 up from being sign-extended over the digits already
  // gathered.
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// A wrong length or version fails in either mode, because the remaining bytes could not be placed.
// Salvage differs only for values that are readable but out of range, which it pulls to a limit,
// and for the zone, which it drops.
merrors::Result<mtime::Time> ReadTime(ByteReader& r, bool salvage) {
  auto len = r.Uint();
  if (!len) return merrors::Fail(len.error());
  if (*len != kTimeValueLen) return merrors::Fail(DecodeError(fmt::format("time value of {} bytes", *len)));
  auto b = r.Bytes(kTimeValueLen);
  if (!b) return merrors::Fail(b.error());
  if ((*b)[0] != 1) return merrors::Fail(DecodeError("Time.UnmarshalBinary: unsupported version"));
  // The unsigned subtraction wraps for instants before 1970, and the cast then gives their
  // negative seconds.
  const int64_t sec = static_cast<int64_t>(BigEndian(b->substr(1, 8)) - static_cast<uint64_t>(kYearOneToUnix));
  // Far beyond any real instant; keeps the civil-time arithmetic of the
  // readers (the dump) within range for damaged values.
  constexpr int64_t kMaxAbsSeconds = int64_t{1} << 60;
  if (!salvage && (sec > kMaxAbsSeconds || sec < -kMaxAbsSeconds)) {
    return merrors::Fail(DecodeError("time out of range"));
  }
  auto nsec = static_cast<int64_t>(BigEndian(b->substr(9, 4)));
  if (nsec >= kNanosPerSecond) {
    if (!salvage) return merrors::Fail(DecodeError("time nanoseconds out of range"));
    // Keeps the second and takes its last nanosecond, so the salvaged instant does not spill into
    // the next second.
    nsec = kNanosPerSecond - 1;
  }
  if (salvage) {
    // Only the instant's index digits matter, and they saturate long
    // before these bounds.
    constexpr int64_t kSalvageBound = int64_t{1} << 62;
    return mtime::Time::FromUnix(std::clamp(sec, -kSalvageBound, kSalvageBound), nsec, mtime::Zone::kUTC);
  }
  // The cast through int16_t restores the sign: FFFF is -1, the UTC mark, and FED4 is -300, five
  // hours behind UTC.
  const auto offset_min = static_cast<int16_t>(BigEndian(b->substr(13, 2)));
  if (offset_min == -1) return mtime::Time::FromUnix(sec, nsec, mtime::Zone::kUTC);
  const int offset = offset_min * 60;
  // A record holds only an offset, not whether the zone was the local one. An offset equal to the
  // local one at that instant is taken as local, so the same bytes can yield another zone kind on
  // a machine set to a different zone.
  if (offset == mtime::LocalOffsetAt(sec)) return mtime::Time::FromUnix(sec, nsec, mtime::Zone::kLocal);
  return mtime::Time::FromUnix(sec, nsec, mtime::Zone::kFixed, offset);
}

// Starting at -1, each step is added to the field number and 0 ends the record: steps 1, 5, 0 mean
// fields 0 and 5. Steps are positive, so a field cannot occur twice, and fields that are absent
// leave e as it was. On failure e may be partly filled, and Decode then discards it.
merrors::Status ReadRecordBody(ByteReader& r, DBEntry& e, bool salvage) {
  int64_t field = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return merrors::Fail(delta.error());
    if (*delta == 0) return {};
    // Tested before the cast, so a huge step can neither turn negative nor overflow the sum.
    if (*delta > static_cast<uint64_t>(kFieldCount)) {
      return merrors::Fail(DecodeError(fmt::format("field number out of range")));
    }
    field += static_cast<int64_t>(*delta);
    // A step can be within range and still lead too far: from field 4, a step of 5 gives 9.
    if (field >= kFieldCount) return merrors::Fail(DecodeError("field number out of range"));
    switch (field) {
      case 0:
      case 1:
      case 2: {
        auto t = ReadTime(r, salvage);
        if (!t) return merrors::Fail(t.error());
        (field == 0 ? e.Creation : field == 1 ? e.Expiration : e.Access) = *t;
        break;
      }
      case 3:
      case 4: {
        auto u = r.Uint();
        if (!u) return merrors::Fail(u.error());
        // Without this test the cast would quietly turn 256 into 0.
        if (*u > 0xFF) return merrors::Fail(DecodeError(fmt::format("value {} out of range for uint8", *u)));
        (field == 3 ? e.Retention : e.Rank) = static_cast<uint8_t>(*u);
        break;
      }
      case 5: {
        auto i = r.Int();
        if (!i) return merrors::Fail(i.error());
        e.Size = *i;
        break;
      }
      // The range test above leaves only field 6 for this case.
      default: {
        auto u = r.Uint();
        if (!u) return merrors::Fail(u.error());
        e.BlobHash = *u;
        break;
      }
    }
  }
}

}  // namespace

// Built on the first call and then shared; initialising a local static is thread-safe, and the
// view refers to that static string.
std::string_view dbEntryPrefix() {
  static const std::string prefix = BuildPrefix();
  return prefix;
}

int64_t keyNanos(const mtime::Time& t) {
  // Seconds times a billion can exceed 64 bits, so the product is formed in 128 and compared with
  // the limits before narrowing.
  const __int128 v = static_cast<__int128>(t.Unix()) * kNanosPerSecond + t.Nanosecond();
  if (v >= INT64_MIN && v <= INT64_MAX) return static_cast<int64_t>(v);
  // Tested before saturating, so the zero instant keeps a value of its own instead of sharing
  // INT64_MIN with instants far in the past.
  if (t.IsZero()) {
    // The count wraps as 64-bit arithmetic does; unsigned, so the wrap is
    // defined.
    return static_cast<int64_t>(static_cast<uint64_t>(t.Unix()) * static_cast<uint64_t>(kNanosPerSecond) +
                                static_cast<uint64_t>(t.Nanosecond()));
  }
  return v > 0 ? INT64_MAX : INT64_MIN;
}

// Accepts the range in which keyNanos is exact, so a time that passes is not saturated in a key.
// The unset time passes regardless of range, because EncodeDbEntry leaves it out.
bool TimeFitsRecord(const mtime::Time& t) {
  if (Unset(t)) return true;
  const __int128 v = static_cast<__int128>(t.Unix()) * kNanosPerSecond + t.Nanosecond();
  return v >= INT64_MIN && v <= INT64_MAX;
}

// INT64_MAX has 19 digits, so padding to that width makes byte order equal time order from 1970
// on: 5 nanoseconds become eighteen zeros and a 5.
std::string timeDigits(const mtime::Time& t) { return fmt::format("{:019d}", keyNanos(t)); }

// The separator keeps pairs distinct: without it, "ab" with "c" and "a" with "bc" would give the
// same text.
std::string cacheKey(std::string_view ns, std::string_view key) {
  std::string out;
  out.reserve(ns.size() + 1 + key.size());
  out.append(ns);
  out.push_back('\0');
  out.append(key);
  return out;
}

// Holds no namespace, so equal keys created at the same instant in two namespaces give the same
// text.
std::string creationKey(const mtime::Time& creation, std::string_view key) {
  std::string out = timeDigits(creation);
  out.push_back('\0');
  out.append(key);
  return out;
}

// Only instants after the Unix epoch count as an expiration; the epoch itself and anything
// earlier, the zero time included, mean the item does not expire.
bool DBEntry::Expires() const {
  return Expiration.Unix() > 0 || (Expiration.Unix() == 0 && Expiration.Nanosecond() > 0);
}

// Sorted as bytes, these keys order items by Retention, then Rank, then Access, lowest first.
// Three digits cover a uint8_t, and the padding puts 009 before 010, where plain 9 would sort
// after 10.
std::string DBEntry::evictionKey(std::string_view ns, std::string_view key) const {
  std::string out = fmt::format("{:03d}", Retention);
  out.push_back('\0');
  out += fmt::format("{:03d}", Rank);
  out.push_back('\0');
  out += timeDigits(Access);
  out.push_back('\0');
  out.append(ns);
  out.push_back('\0');
  out.append(key);
  return out;
}

// The time comes first, so a walk in key order meets the earliest expiration first.
std::string DBEntry::expirationKey(std::string_view ns, std::string_view key) const {
  std::string out = timeDigits(Expiration);
  out.push_back('\0');
  out.append(ns);
  out.push_back('\0');
  out.append(key);
  return out;
}

merrors::Result<std::string> DBEntry::getKeyFromCacheKey(std::string_view cache_key) const {
  const size_t nul = cache_key.find('\0');
  if (nul == std::string_view::npos) {
    // The message shows the key as decimal bytes too, which keeps unprintable ones readable: "ab"
    // is listed as [97 98].
    std::string bytes = "[";
    for (size_t i = 0; i < cache_key.size(); ++i) {
      if (i > 0) bytes.push_back(' ');
      bytes += std::to_string(static_cast<uint8_t>(cache_key[i]));
    }
    bytes.push_back(']');
    std::string msg = fmt::format("cacheKey '{}' ([]byte version '{}') does not have separator '", cache_key, bytes);
    msg.push_back('\0');
    msg.push_back('\'');
    return merrors::Fail(merrors::Error(std::move(msg)));
  }
  return std::string(cache_key.substr(nul + 1));
}

std::string DBEntry::JSON() const {
  return fmt::format(
      R"({{"Creation":{},"Expiration":{},"Access":{},"Retention":{},"Rank":{},"Size":{},"BlobHash":{}}})",
      Creation.MarshalJSON(), Expiration.MarshalJSON(), Access.MarshalJSON(), Retention, Rank, Size, BlobHash);
}

std::optional<pb::KeyTimestamp> keyTimestampFromCreationKey(std::string_view creation_key) {
  const size_t nul = creation_key.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  std::string_view digits = creation_key.substr(0, nul);
  // A leading '+' is accepted, as the decimal parser of the original
  // records was.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    // from_chars takes a minus sign itself, so "+-5" would otherwise be read as -5.
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  int64_t nanos = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nanos);
  // The number must fill the whole part before the NUL: "12x" stops early and is refused, and a
  // value beyond int64_t is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pb::KeyTimestamp{std::string(creation_key.substr(nul + 1)), mtime::Unix(0, nanos)};
}

merrors::Result<std::string> cacheKeyFromEvictionKey(std::string_view eviction_key) {
  // Searches from the back, where the last two parts are namespace and key; what follows the
  // second NUL from the end is the text cacheKey builds. A NUL inside either part would shift the
  // cut.
  const size_t last = eviction_key.rfind('\0');
  // With last at 0, last - 1 would wrap to npos and search the whole key again.
  if (last == std::string_view::npos || last == 0) return merrors::Failf("invalid eviction key");
  const size_t before = eviction_key.rfind('\0', last - 1);
  if (before == std::string_view::npos) return merrors::Failf("invalid eviction key");
  return std::string(eviction_key.substr(before + 1));
}

std::pair<std::string, std::string> NamespaceKeyFromCairnCacheKey(std::string_view cache_key) {
  const size_t nul = cache_key.find('\0');
  // Without a separator both parts come back empty. Since validateNamespaceKey refuses an empty
  // namespace, that result differs from any valid pair.
  if (nul == std::string_view::npos) return {};
  return {std::string(cache_key.substr(0, nul)), std::string(cache_key.substr(nul + 1))};
}

// A NUL in either part would move the places where the key functions split. An empty key is
// accepted, an empty namespace is not.
merrors::Status validateNamespaceKey(std::string_view ns, std::string_view key) {
  if (ns.empty()) return merrors::Failf("invalid namespace: empty");
  if (ns.find('\0') != std::string_view::npos) return merrors::Failf("invalid namespace: contains a NUL byte");
  if (key.find('\0') != std::string_view::npos) return merrors::Failf("invalid key: contains a NUL byte");
  // The eviction key is the longest: 3 + 1 + 3 + 1 + at most 20 digits + 1
  // + namespace + 1 + key.
  constexpr size_t kEvictionKeyOverhead = 30;
  const size_t longest = kEvictionKeyOverhead + ns.size() + key.size();
  if (longest > kMaxTrackingKeySize) {
    return merrors::Failf("invalid namespace and key: {} and {} bytes long, at most {} together", ns.size(), key.size(),
                          kMaxTrackingKeySize - kEvictionKeyOverhead);
  }
  return {};
}

// The flag tells whether the number is exact. Malformed or empty text gives 0 and false, while a
// number out of range gives the nearest limit and false, so a caller can still use the limit.
std::pair<int64_t, bool> parseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, false};
  unsigned __int128 v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, false};
    // After an overflow the digits are no longer added up, which keeps v from wrapping, but the
    // loop goes on so that a later non-digit still makes the text malformed.
    if (!overflow) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      // The extra 1 admits the magnitude of INT64_MIN, one more than INT64_MAX; the positive case
      // is tested again at the end.
      if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) overflow = true;
    }
  }
  if (negative) {
    if (overflow || v > static_cast<unsigned __int128>(INT64_MAX) + 1) return {INT64_MIN, false};
    // Negated in 128 bits, since the magnitude of INT64_MIN does not fit an int64_t.
    return {static_cast<int64_t>(-static_cast<__int128>(v)), true};
  }
  if (overflow || v > static_cast<unsigned __int128>(INT64_MAX)) return {INT64_MAX, false};
  return {static_cast<int64_t>(v), true};
}

// Fields holding zero or the unset time are left out. With only Size set to 5, the body is 06 0A
// 00: a step of 6 from -1 to field 5, the value 10 for a signed 5, and the end. Its message is 05
// FF 82 06 0A 00, placed after the prefix. A time that cannot be stored fails the whole record.
merrors::Result<std::string> EncodeDbEntry(const DBEntry& e) {
  std::string body;
  int prev = -1;
  // Must be called with rising numbers, as a step backwards would become a huge unsigned value.
  auto field = [&](int number) {
    AppendUint(body, static_cast<uint64_t>(number - prev));
    prev = number;
  };
  const mtime::Time* times[3] = {&e.Creation, &e.Expiration, &e.Access};
  for (int i = 0; i < 3; ++i) {
    if (Unset(*times[i])) continue;
    field(i);
    if (auto st = AppendTime(body, *times[i]); !st) return merrors::Fail(st.error());
  }
  if (e.Retention != 0) {
    field(3);
    AppendUint(body, e.Retention);
  }
  if (e.Rank != 0) {
    field(4);
    AppendUint(body, e.Rank);
  }
  if (e.Size != 0) {
    field(5);
    AppendInt(body, e.Size);
  }
  if (e.BlobHash != 0) {
    field(6);
    AppendUint(body, e.BlobHash);
  }
  AppendUint(body, 0);
  std::string out(dbEntryPrefix());
  out += Message(kRecordTypeID, body);
  return out;
}

namespace {

// Goes through the messages until the first record and returns it; bytes after that record are not
// looked at. A value holding only type definitions, or nothing, is an error.
merrors::Result<DBEntry> Decode(std::string_view value, bool salvage) {
  size_t pos = 0;
  while (pos < value.size()) {
    ByteReader header(value, value.size());
    header.set_pos(pos);
    auto len = header.Uint();
    if (!len) return merrors::Fail(len.error());
    // Compared with what remains before being added to the position, so end cannot pass the value
    // or wrap.
    if (*len == 0 || *len > value.size() - header.pos()) {
      return merrors::Fail(DecodeError("message length beyond the value"));
    }
    const size_t end = header.pos() + static_cast<size_t>(*len);
    // Bounded by this message, so a damaged field cannot draw bytes from the one after it.
    ByteReader r(value, end);
    r.set_pos(header.pos());
    auto type_id = r.Int();
    if (!type_id) return merrors::Fail(type_id.error());
    if (*type_id < 0) {
      // A type definition: the record layout is fixed, so it is passed over.
      pos = end;
      continue;
    }
    if (*type_id != kRecordTypeID) {
      return merrors::Fail(DecodeError(fmt::format("unknown type number {}", *type_id)));
    }
    DBEntry e;
    if (auto st = ReadRecordBody(r, e, salvage); !st) return merrors::Fail(st.error());
    // Fields that end early mean that the length and the content disagree, so the record is
    // refused.
    if (r.pos() != end) return merrors::Fail(DecodeError("extra bytes after the record"));
    return e;
  }
  return merrors::Fail(DecodeError("no record in the value"));
}

}  // namespace

merrors::Result<DBEntry> DecodeDbEntry(std::string_view value) { return Decode(value, false); }

// Loosens only the treatment of time values; broken lengths, field numbers or type numbers fail
// here as in DecodeDbEntry.
merrors::Result<DBEntry> SalvageDbEntry(std::string_view value) { return Decode(value, true); }

}  // namespace spedra::mcache
