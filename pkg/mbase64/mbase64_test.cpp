/*
 * Checks both base64 forms through the public functions: round trips, fixed encodings, skipped
 * line breaks and rejected input. The rejection table compares whole error messages, so the byte
 * positions are part of what is tested, and a change in how Decode counts them fails here.
 */
#include "pkg/mbase64/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spedra::mbase64 {
namespace {

TEST(Base64Test, RoundTrips) {
  // The short lengths reach each remainder modulo 3; the explicit length 3 keeps the string from
  // ending at its leading zero byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3),
                                                       std::string(1000, '\xfe')}) {
    EXPECT_EQ(StdDecode(StdEncode(s)).value(), s);
    EXPECT_EQ(RawURLDecode(RawURLEncode(s)).value(), s);
  }
}

TEST(Base64Test, Encodings) {
  // The bytes fb ff split into 62, 63 and 60, which shows both characters in which the alphabets
  // differ.
  struct {
    std::string in;
    const char* std;
    const char* raw_url;
  } cases[] = {
      {"ab", "YWI=", "YWI"},
      {"a", "YQ==", "YQ"},
      {"abc", "YWJj", "YWJj"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncode(c.in), c.std) << c.in;
    EXPECT_EQ(RawURLEncode(c.in), c.raw_url) << c.in;
  }
}

TEST(Base64Test, DecodeSkipsLineBreaks) {
  // Breaks fall inside a group and between the two "="; the groups give "abc" and "a".
  EXPECT_EQ(StdDecode("YW\r\nJj\nYQ=\n=\r\n").value(), "abca");
  EXPECT_EQ(RawURLDecode("YW\nI").value(), "ab");
}

TEST(Base64Test, DecodeRejects) {
  // Positions count from 0; input that ends too early reports its length, as "YWI" does with 3.
  struct {
    bool url;
    const char* in;
    const char* want;
  } cases[] = {
      {false, "YWI", "illegal base64 data at input byte 3"},    // truncated group
      {false, "YW=I", "illegal base64 data at input byte 3"},   // data after padding
      {false, "Y===", "illegal base64 data at input byte 1"},   // padding too early
      {false, "YQ=", "illegal base64 data at input byte 3"},    // padding cut short
      {false, "YQ===", "illegal base64 data at input byte 4"},  // too much padding
      {false, "Y*", "illegal base64 data at input byte 1"},     // foreign character
      {false, "-_8=", "illegal base64 data at input byte 0"},   // URL alphabet
      {true, "YWI=", "illegal base64 data at input byte 3"},    // padding in the raw form
      {true, "+/8", "illegal base64 data at input byte 0"},     // standard alphabet
      {true, "YWJjY", "illegal base64 data at input byte 5"},   // one character left over
  };
  for (const auto& c : cases) {
    auto got = c.url ? RawURLDecode(c.in) : StdDecode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace spedra::mbase64
