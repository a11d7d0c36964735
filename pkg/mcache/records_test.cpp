/*
 * Holds the tracking record encoding and the index keys to exact bytes and texts, so that stored
 * databases stay readable and sorted. Expected values are written out by hand in hex or as
 * literals with embedded NULs, and are compared with what the encoder and key builders return.
 * Values then go back through the decoder and parsers, both for chosen cases and for seeded random
 * records, and damaged input must be refused without a crash. The fixtures set the local zone
 * first, because the encoding stores a zone offset and the decoder compares it with the local one.
 */
#include "pkg/mcache/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "pkg/mcache/test_util_test.h"

namespace spedra::mcache {
namespace {

using namespace std::string_literals;

// The 126 bytes every stored value begins with, written out as the record
// format lays them down.
const std::string kPrefix = HexBytes(
    // the definition of type 65, "dbEntry"
    "6C FF 81 03 01 01 07 'dbEntry' 01 FF 82 00 01 07"
    " 01 08 'Creation' 01 FF 84 00"
    " 01 0A 'Expiration' 01 FF 84 00"
    " 01 06 'Access' 01 FF 84 00"
    " 01 09 'Retention' 01 06 00"
    " 01 04 'Rank' 01 06 00"
    " 01 04 'Size' 01 04 00"
    " 01 08 'BlobHash' 01 06 00"
    " 00 00"
    // the definition of type 66, "Time"
    " 10 FF 83 05 01 01 04 'Time' 01 FF 84 00 00 00");

// Local time has offset 0 here, so the expected bytes of a local time end in the offset 00 00 on
// whatever machine runs the test.
class RecordsTest : public ::testing::Test {
 protected:
  // A local zone at UTC, as the worked example of the format has it.
  ScopedTZ tz_{"UTC0"};
};

// A round trip alone would miss a change made to both writer and reader; the handwritten prefix
// catches it. Each definition starts with its length: 6C is 108 bytes plus itself, 10 is 16 plus
// itself, 109 + 17 = 126.
TEST_F(RecordsTest, PrefixIsTheFixedTypeDefinitions) {
  ASSERT_EQ(kPrefix.size(), 126u);
  EXPECT_EQ(std::string(dbEntryPrefix()), kPrefix);
}

// Retention and Expiration stay at their defaults, so the expected bytes also show how skipped
// fields are expressed.
TEST_F(RecordsTest, WorkedExampleGoldenBytes) {
  DBEntry e;
  e.Creation = mtime::Date(2021, 1, 1, 0, 0, 0, 0, mtime::Zone::kLocal);
  e.Access = mtime::Date(2021, 1, 1, 0, 0, 1, 500000000, mtime::Zone::kLocal);
  e.Rank = 1;
  e.Size = 1000;
  e.BlobHash = 0x0123456789ABCDEFull;

  auto value = EncodeDbEntry(e);
  ASSERT_TRUE(value) << value.error().Message();
  // 35 counts the 53 bytes after it, and FF 82 is type 65. Each field starts with its distance
  // from the previous one: Access (3) follows Creation (1) as 02 because Expiration is left out. A
  // time is 0F (15 bytes): version 01, eight bytes of seconds since year 1, four of nanoseconds,
  // two of zone offset. 1609459200 + 62135596800 = 63745056000 is 0E D7 80 5D 00, and 1D CD 65 00
  // is the 500000000 ns of Access.
  const std::string record = HexBytes(
      "35 FF 82"
      " 01 0F 01 00 00 00 0E D7 80 5D 00 00 00 00 00 00 00"
      " 02 0F 01 00 00 00 0E D7 80 5D 01 1D CD 65 00 00 00"
      " 02 01"
      " 01 FE 07 D0"
      " 01 F8 01 23 45 67 89 AB CD EF"
      " 00");
  EXPECT_EQ(record.size(), 54u);
  EXPECT_EQ(ToHex(*value), ToHex(kPrefix + record));
  EXPECT_EQ(value->size(), 180u);

  EXPECT_EQ(cacheKey("ns1", "k1"), "ns1\0k1"s);
  // The literal is split after a NUL where a digit follows, since "\0001" would be read as an
  // octal escape and swallow two of the zeros.
  EXPECT_EQ(e.evictionKey("ns1", "k1"),
            "000\0"
            "001\0"
            "1609459201500000000\0ns1\0k1"s);
  EXPECT_EQ(creationKey(e.Creation, "k1"), "1609459200000000000\0k1"s);
  EXPECT_FALSE(e.Expires());

  auto back = DecodeDbEntry(*value);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Creation, e.Creation);
  // Offset 0 equals the local offset under this fixture, so it reads back as the local zone and
  // not as UTC, which is encoded differently.
  EXPECT_EQ(back->Creation.GetZone(), mtime::Zone::kLocal);
  EXPECT_EQ(back->Access, e.Access);
  EXPECT_TRUE(back->Expiration.IsZero());
  EXPECT_EQ(back->Rank, 1);
  EXPECT_EQ(back->Size, 1000);
  EXPECT_EQ(back->BlobHash, 0x0123456789ABCDEFull);
}

// Zero fields and unset times take no bytes: the message is the type number and the closing 00,
// three bytes in all. The decoder must therefore leave absent fields at their defaults.
TEST_F(RecordsTest, AllZeroRecordIsPrefixAndEmptyMessage) {
  auto value = EncodeDbEntry(DBEntry{});
  ASSERT_TRUE(value);
  EXPECT_EQ(ToHex(*value), ToHex(kPrefix + HexBytes("03 FF 82 00")));
  auto back = DecodeDbEntry(*value);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Creation.IsZero());
  EXPECT_EQ(back->Creation.GetZone(), mtime::Zone::kUTC);
  EXPECT_EQ(back->Size, 0);
}

// An unsigned value below 128 is one byte; a larger one is its negated byte count, then the bytes,
// high byte first, so 1000 is FE 03 E8. A signed value is first shifted left by one, with a
// negative one complemented and its low bit set: 64 becomes 128 (FF 80), -65 becomes 129 (FF 81).
TEST_F(RecordsTest, IntegerEncodings) {
  struct Case {
    int64_t size;
    uint64_t blob;
    const char* fields;  // the record body after the type number
  };
  const Case cases[] = {
      {63, 0, "06 7E"},
      {64, 0, "06 FF 80"},
      {-1, 0, "06 01"},
      {-65, 0, "06 FF 81"},
      {1000, 0, "06 FE 07 D0"},
      {INT64_MIN, 0, "06 F8 FF FF FF FF FF FF FF FF"},
      {INT64_MAX, 0, "06 F8 FF FF FF FF FF FF FF FE"},
      {0, 128, "07 FF 80"},
      {0, 1000, "07 FE 03 E8"},
      {0, UINT64_MAX, "07 F8 FF FF FF FF FF FF FF FF"},
      {2, 1, "06 04 01 01"},
  };
  for (const auto& c : cases) {
    DBEntry e;
    e.Size = c.size;
    e.BlobHash = c.blob;
    auto value = EncodeDbEntry(e);
    ASSERT_TRUE(value);
    const std::string message = HexBytes("FF 82") + HexBytes(c.fields) + HexBytes("00");
    // The length fits a single byte because the longest message here is 13 bytes.
    EXPECT_EQ(ToHex(value->substr(kPrefix.size())), ToHex(std::string(1, static_cast<char>(message.size())) + message))
        << c.size << " " << c.blob;
    auto back = DecodeDbEntry(*value);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Size, c.size);
    EXPECT_EQ(back->BlobHash, c.blob);
  }
}

TEST_F(RecordsTest, IndexKeyDigits) {
  DBEntry e;
  e.Retention = 255;
  e.Rank = 7;
  e.Access = mtime::Time::FromUnix(0, 5, mtime::Zone::kUTC);
  EXPECT_EQ(e.evictionKey("n", "k"),
            "255\0"
            "007\0"
            "0000000000000000005\0n\0k"s);

  struct Case {
    mtime::Time t;
    std::string digits;
  };
  // The unset time lies at -62135596800 seconds; its nanoseconds plus three times 2^64 give
  // -6795364578871345152. It is the one time that wraps, while the years 1000 and 3000 clamp to
  // the limits.
  const Case cases[] = {
      {mtime::Time(), "-6795364578871345152"},
      {mtime::Time::FromUnix(-1, 0, mtime::Zone::kUTC), "-000000001000000000"},
      {mtime::Time::FromUnix(0, 0, mtime::Zone::kUTC), "0000000000000000000"},
      // Beyond the 64-bit range: clamped, never wrapped into the past.
      {mtime::Date(3000, 1, 1, 0, 0, 0, 0, mtime::Zone::kUTC), "9223372036854775807"},
      {mtime::Date(1000, 1, 1, 0, 0, 0, 0, mtime::Zone::kUTC), "-9223372036854775808"},
      // The last representable instant stays exact.
      {mtime::Time::FromUnix(9223372036, 854775807, mtime::Zone::kUTC), "9223372036854775807"},
      {mtime::Time::FromUnix(9223372036, 854775806, mtime::Zone::kUTC), "9223372036854775806"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeDigits(c.t), c.digits) << c.t.String();
  // The width of 19 includes the minus sign, so -1 second gets 18 digits. It is a minimum: the
  // unset time takes 20 characters.
  EXPECT_EQ(timeDigits(mtime::Time::FromUnix(-1, 0, mtime::Zone::kUTC)).size(), 19u);

  DBEntry far;
  far.Expiration = mtime::Date(3000, 1, 1, 0, 0, 0, 0, mtime::Zone::kUTC);
  EXPECT_TRUE(far.Expires());
  EXPECT_GT(far.expirationKey("n", "k"), timeDigits(mtime::Now()));
}

// Zero and negative instants count as no expiration, and one nanosecond past the epoch is enough
// to expire.
TEST_F(RecordsTest, ExpiresOnlyAfterTheEpoch) {
  DBEntry e;
  EXPECT_FALSE(e.Expires());
  e.Expiration = mtime::Time::FromUnix(0, 0, mtime::Zone::kUTC);
  EXPECT_FALSE(e.Expires());
  e.Expiration = mtime::Time::FromUnix(-100, 0, mtime::Zone::kUTC);
  EXPECT_FALSE(e.Expires());
  e.Expiration = mtime::Time::FromUnix(0, 1, mtime::Zone::kUTC);
  EXPECT_TRUE(e.Expires());
}

TEST_F(RecordsTest, KeyParsers) {
  EXPECT_EQ(*cacheKeyFromEvictionKey("a\0b\0c"s), "b\0c"s);
  EXPECT_EQ(*cacheKeyFromEvictionKey("000\0"
                                     "001\0"
                                     "5\0ns\0k"s),
            "ns\0k"s);
  for (const std::string& bad : {"a\0b"s, "abc"s, ""s, "\0"s}) {
    auto r = cacheKeyFromEvictionKey(bad);
    ASSERT_FALSE(r) << ToHex(bad);
    EXPECT_EQ(r.error().Message(), "invalid eviction key");
  }
  // Two NULs suffice even with nothing around them: the result is an empty namespace, the NUL and
  // an empty key.
  EXPECT_EQ(*cacheKeyFromEvictionKey("\0\0"s), "\0"s);

  EXPECT_EQ(NamespaceKeyFromCairnCacheKey("nokey"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(NamespaceKeyFromCairnCacheKey("ns\0k\0x"s), (std::pair<std::string, std::string>{"ns", "k\0x"s}));

  // Three refusals: no digits before the NUL, no NUL at all, and a number beyond 64 bits.
  EXPECT_FALSE(keyTimestampFromCreationKey("abc\0k"s));
  EXPECT_FALSE(keyTimestampFromCreationKey("123"));
  EXPECT_FALSE(keyTimestampFromCreationKey("99999999999999999999\0k"s));
  auto kt = keyTimestampFromCreationKey("1609459200000000001\0k\0x"s);
  ASSERT_TRUE(kt);
  EXPECT_EQ(kt->Key, "k\0x"s);
  EXPECT_EQ(kt->Timestamp.UnixNano(), 1609459200000000001);
  EXPECT_EQ(kt->Timestamp.GetZone(), mtime::Zone::kLocal);
  // The digits of an unset creation time carry a minus sign and must still parse to the same
  // count.
  auto neg = keyTimestampFromCreationKey("-6795364578871345152\0k"s);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Timestamp.UnixNano(), -6795364578871345152);

  DBEntry e;
  EXPECT_EQ(*e.getKeyFromCacheKey("ns\0k\0x"s), "k\0x"s);
  auto bad = e.getKeyFromCacheKey("ab");
  ASSERT_FALSE(bad);
  // The expected message contains a real NUL between the last quotes; without the s suffix the
  // comparison would stop there.
  EXPECT_EQ(bad.error().Message(), "cacheKey 'ab' ([]byte version '[97 98]') does not have separator '\0'"s);
}

TEST_F(RecordsTest, UnencodableZonesFail) {
  // 30 seconds is no whole minute, -60 is the one refused minute value, and 32768 minutes is one
  // more than a signed 16-bit count holds. -2 minutes, below, is accepted.
  for (int offset : {30, -60, 32768 * 60}) {
    DBEntry e;
    e.Access = mtime::Time::FromUnix(1000, 0, mtime::Zone::kFixed, offset);
    EXPECT_FALSE(EncodeDbEntry(e)) << offset;
  }
  DBEntry ok;
  ok.Access = mtime::Time::FromUnix(1000, 0, mtime::Zone::kFixed, -120);
  EXPECT_TRUE(EncodeDbEntry(ok));
}

class RecordsZoneTest : public ::testing::Test {
 protected:
  // The rule string gives offsets of one or two hours, so local times can always be encoded and a
  // fixed offset of 0 is never mistaken for the local zone.
  ScopedTZ tz_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(RecordsZoneTest, RoundTripOfRandomRecords) {
  std::mt19937_64 rng(20211221);
  auto random_time = [&]() -> mtime::Time {
    // The instants a record can hold: 64-bit Unix nanoseconds.
    const int64_t sec = std::uniform_int_distribution<int64_t>(-9223372035, 9223372035)(rng);
    // The seconds stop one short of 9223372036, so adding up to 999999999 ns cannot leave the
    // 64-bit range.
    const int64_t nsec = std::uniform_int_distribution<int64_t>(0, 999999999)(rng);
    switch (rng() % 6) {
      case 0:
        return mtime::Time();
      case 1:
        return mtime::Time::FromUnix(sec, nsec, mtime::Zone::kUTC);
      case 2:
        return mtime::Time::FromUnix(sec, nsec, mtime::Zone::kLocal);
      case 3: {
        int minutes = std::uniform_int_distribution<int>(-14 * 60, 14 * 60)(rng);
        if (minutes == -1) minutes = -2;
        return mtime::Time::FromUnix(sec, nsec, mtime::Zone::kFixed, minutes * 60);
      }
      case 4:
        return mtime::Time::FromUnix(std::uniform_int_distribution<int64_t>(-5000000000, -1)(rng), nsec,
                                     mtime::Zone::kUTC);
      default:
        // Offset 0 as a fixed zone must come back as fixed, distinct from UTC.
        return mtime::Time::FromUnix(sec, nsec, mtime::Zone::kFixed, 0);
    }
  };
  for (int i = 0; i < 3000; ++i) {
    DBEntry e;
    e.Creation = random_time();
    e.Expiration = random_time();
    e.Access = random_time();
    e.Retention = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    e.Rank = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    // The random shift varies the magnitude and keeps the sign, so short and long integer
    // encodings both turn up; the forced zeros exercise omitted fields.
    e.Size = rng() % 4 == 0 ? 0 : static_cast<int64_t>(rng()) >> (rng() % 64);
    e.BlobHash = rng() % 4 == 0 ? 0 : rng() >> (rng() % 64);

    auto value = EncodeDbEntry(e);
    ASSERT_TRUE(value) << value.error().Message();
    ASSERT_EQ(value->substr(0, 126), kPrefix);
    auto back = DecodeDbEntry(*value);
    ASSERT_TRUE(back) << back.error().Message();
    const mtime::Time* in[3] = {&e.Creation, &e.Expiration, &e.Access};
    const mtime::Time* out[3] = {&back->Creation, &back->Expiration, &back->Access};
    for (int f = 0; f < 3; ++f) {
      ASSERT_EQ(out[f]->Unix(), in[f]->Unix());
      ASSERT_EQ(out[f]->Nanosecond(), in[f]->Nanosecond());
      ASSERT_EQ(out[f]->OffsetSeconds(), in[f]->OffsetSeconds()) << in[f]->String();
      // A fixed offset that is the local one at that instant reads back as
      // the local zone; zones are never compared by the store.
      mtime::Zone want = in[f]->GetZone();
      // For example, a fixed +7200 at a summer instant equals the local offset and is expected as
      // local, while the same offset in winter stays fixed.
      if (want == mtime::Zone::kFixed && in[f]->OffsetSeconds() == mtime::LocalOffsetAt(in[f]->Unix())) {
        want = mtime::Zone::kLocal;
      }
      ASSERT_EQ(out[f]->GetZone(), want) << in[f]->String();
    }
    ASSERT_EQ(back->Retention, e.Retention);
    ASSERT_EQ(back->Rank, e.Rank);
    ASSERT_EQ(back->Size, e.Size);
    ASSERT_EQ(back->BlobHash, e.BlobHash);
    // Writing the decoded record again gives the same bytes.
    ASSERT_EQ(*EncodeDbEntry(*back), *value);
  }
}

TEST_F(RecordsZoneTest, DamagedValuesFailWithoutCrashing) {
  DBEntry e;
  e.Creation = mtime::Date(2021, 6, 1, 12, 0, 0, 0, mtime::Zone::kLocal);
  e.Access = e.Creation;
  e.Expiration = mtime::Time::FromUnix(2000000000, 0, mtime::Zone::kUTC);
  e.Retention = 3;
  e.Rank = 200;
  e.Size = 123456;
  e.BlobHash = 42;
  const std::string value = *EncodeDbEntry(e);
  // Each proper prefix must fail, from the empty string to the value lacking just its last byte.
  for (size_t n = 0; n < value.size(); ++n) {
    EXPECT_FALSE(DecodeDbEntry(value.substr(0, n))) << n;
  }
  std::mt19937 rng(7);
  // The result is not checked because an overwritten byte may leave a valid value, such as another
  // Size.
  for (int i = 0; i < 20000; ++i) {
    std::string v = value;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) v[rng() % v.size()] = static_cast<char>(rng());
    (void)DecodeDbEntry(v);  // any result but a crash
  }
  EXPECT_FALSE(DecodeDbEntry(kPrefix));
  EXPECT_FALSE(DecodeDbEntry(kPrefix + HexBytes("03 FF 84 00")));              // another type
  EXPECT_FALSE(DecodeDbEntry(kPrefix + HexBytes("04 FF 82 10 00")));           // field 15
  // Rank is limited to 8 bits: 128 needs the two-byte form FF 80 yet fits, while 256 (FE 01 00) is
  // well encoded but too large.
  EXPECT_TRUE(DecodeDbEntry(kPrefix + HexBytes("06 FF 82 05 FF 80 00")));      // rank 128
  EXPECT_FALSE(DecodeDbEntry(kPrefix + HexBytes("07 FF 82 05 FE 01 00 00")));  // rank 256
  EXPECT_FALSE(DecodeDbEntry(kPrefix + HexBytes("07 FF 82 05 01 00 99")));     // bytes after the end
  EXPECT_FALSE(DecodeDbEntry(kPrefix + HexBytes("06 FF 82 01 0E 00 00")));     // short time
  // A time far outside any real instant.
  auto far = DecodeDbEntry(kPrefix + HexBytes("14 FF 82 01 0F 01 7F FF FF FF FF FF FF FF 00 00 00 00 FF FF 00"));
  // The bytes are well formed, with a seconds count of 2^63 - 1, so the refusal must name the
  // range and not damage.
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().Message().find("time out of range"), std::string::npos);
}

// Unset times are printed as year 1 rather than left out, and a UTC time keeps its Z although the
// local zone is another.
TEST_F(RecordsZoneTest, JSONForLogLines) {
  DBEntry e;
  e.Creation = mtime::Time::FromUnix(1609459200, 0, mtime::Zone::kUTC);
  e.Rank = 1;
  e.Size = 10;
  e.BlobHash = 5;
  EXPECT_EQ(e.JSON(), R"({"Creation":"2021-01-01T00:00:00Z","Expiration":"0001-01-01T00:00:00Z",)"
                      R"("Access":"0001-01-01T00:00:00Z","Retention":0,"Rank":1,"Size":10,"BlobHash":5})");
}

}  // namespace
}  // namespace spedra::mcache
