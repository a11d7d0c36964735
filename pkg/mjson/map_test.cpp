/*
 * Checks mjson::Map from three sides: which texts Decode accepts, what the typed getters return
 * for right and wrong kinds, and how JSON() writes the object back. The getter test passes one
 * error variable through a chain of good reads, then gives every failing read a fresh one, because
 * an error that is already set makes a getter return its default without a new report.
 */
#include "pkg/mjson/map.h"

#include <gtest/gtest.h>

namespace spedra::mjson {
namespace {

using namespace std::chrono_literals;

TEST(MapTest, DecodeTakesTheFirstObjectAndNullIsEmpty) {
  auto m = Map::Decode(R"({"a":1} trailing [garbage)");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Find("a")->is_number_float());  // numbers from text are floats
  auto null = Map::Decode("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->JSON(), "{}");
  // Text after the value is ignored, but the value itself must be complete: a lone brace fails, as
  // do empty text and values of another kind.
  for (const char* bad : {"", "[1]", "\"x\"", "{"}) EXPECT_FALSE(Map::Decode(bad)) << bad;
}

TEST(MapTest, GettersReportTheFirstWronglyTypedKey) {
  auto m = Map::Decode(R"({"s":"x","n":2.9,"neg":-2.9,"big":1e30,"b":true,"d":"1m30s","nul":null,"bad":"soon"})");
  ASSERT_TRUE(m);
  std::optional<merrors::Error> err;
  EXPECT_EQ(m->Str("s", "", err), "x");
  EXPECT_EQ(m->Int("n", 0, err), 2);
  EXPECT_EQ(m->Int("neg", 0, err), -2);
  // 1e30 lies beyond the signed 64-bit range, so the read gives INT64_MIN and still sets no error.
  EXPECT_EQ(m->Int("big", 0, err), INT64_MIN);
  EXPECT_EQ(m->Float64("n", 0, err), 2.9);
  EXPECT_TRUE(m->Bool("b", false, err));
  EXPECT_EQ(m->Duration("d", 0ns, err), 90s);
  EXPECT_EQ(m->Int("absent", 7, err), 7);
  ASSERT_FALSE(err);

  struct Case {
    std::function<void(std::optional<merrors::Error>&)> read;
    std::string want;
  };
  // The messages name the key, the wanted kind, then the kind and value found. "bad" holds a
  // string, the right kind, yet fails because its text is no duration.
  const Case cases[] = {
      {[&](auto& e) { (void)m->Str("n", "", e); }, R"("n" should be a string, was float64 2.9)"},
      {[&](auto& e) { (void)m->Bool("s", false, e); }, R"("s" should be a boolean value, was string x)"},
      {[&](auto& e) { (void)m->Int("b", 0, e); }, R"("b" should be a number, was bool true)"},
      {[&](auto& e) { (void)m->Float64("s", 0, e); }, R"("s" should be a number, was string x)"},
      {[&](auto& e) { (void)m->Duration("n", 0ns, e); }, R"("n" should be a duration, was float64 2.9)"},
      {[&](auto& e) { (void)m->Duration("bad", 0ns, e); }, R"("bad" should be a duration, was string soon)"},
      {[&](auto& e) { (void)m->Str("nul", "", e); }, R"("nul" should be a string, was <nil> <nil>)"},
  };
  for (const Case& c : cases) {
    std::optional<merrors::Error> e;
    c.read(e);
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e->Message(), c.want);
    // A prior error is passed on and the map is not looked at.
    EXPECT_EQ(m->Str("s", "def", e), "def");
    EXPECT_EQ(e->Message(), c.want);
  }
}

TEST(MapTest, JSONWritesKeysInByteOrderAndNumbersShortest) {
  Map m;
  m.Set("b", 3.0);
  m.Set("a", "<x>");
  // Set in the order b, a, Z but written as Z, a, b, since byte 0x5A sorts before 0x61.
  m.Set("Z", nlohmann::json::array({"100% 4096-4096", 2.5, true, nullptr}));
  EXPECT_EQ(m.JSON(), R"({"Z":["100% 4096-4096",2.5,true,null],"a":"\u003cx\u003e","b":3})");
}

}  // namespace
}  // namespace spedra::mjson
