/*
 * Checks the text helpers against fixed expected outputs, mostly tables of rows walked by a loop.
 * The tests share no state, so their order does not matter. They use EXPECT rather than ASSERT, so
 * one bad row does not hide the later ones, and most loops stream a field of the row to show which
 * one failed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "pkg/mtext/ascii.h"
#include "pkg/mtext/float.h"
#include "pkg/mtext/go_value.h"
#include "pkg/mtext/html.h"
#include "pkg/mtext/json_string.h"
#include "pkg/mtext/quote.h"
#include "pkg/mtext/utf8.h"
#include "pkg/mtext/wrap.h"

namespace spedra::mtext {
namespace {

// The fields are std::string rather than C strings so that a row can hold a NUL byte, built with
// an explicit length.
struct TextCase {
  std::string in;
  std::string want;
};

// The + and the two-byte é must pass through untouched; the + is where this form and the template
// form part.
TEST(HTMLEscapeTest, EscapesTheFiveSpecialCharactersOnly) {
  EXPECT_EQ(HTMLEscape(R"(<a href="x?a=1&b='2'">+é</a>)"),
            "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;+é&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape(""), "");
}

TEST(HTMLEscapeTest, TemplateFormAlsoEscapesPlusAndNul) {
  // The length 9 is needed because the literal has a NUL in the middle: as a plain C string it
  // would end there and the last two characters would go untested. The expected text is split
  // before the b because the hex escape would otherwise take that letter as a further digit.
  EXPECT_EQ(HTMLTemplateEscape(std::string("<a&\"'+\0b>", 9)),
            "&lt;a&amp;&#34;&#39;&#43;\xEF\xBF\xBD"
            "b&gt;");
  EXPECT_EQ(HTMLTemplateEscape("plain é"), "plain é");
}

TEST(ToLowerASCIITest, FoldsOnlyASCIILetters) {
  // The characters @, [ and ` sit right beside the letter ranges in ASCII, so a range test that is
  // off by one would change them.
  EXPECT_EQ(ToLowerASCII("UnitTEST-09_@[`Z"), "unittest-09_@[`z");
  EXPECT_EQ(ToLowerASCII("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "Été": É is not ASCII
}

TEST(WrapWordsTest, GreedyLinesInBothLongWordModes) {
  using L = std::vector<std::string>;
  // keep and broken are the lines expected from the same text in the two long-word modes; they are
  // equal where no word is wider than the line.
  struct Case {
    std::string text;
    size_t width;
    L keep;
    L broken;
  };
  // In the row of ten letters at width 4, breaking gives pieces of 4, 4 and 2. The rest of 2 and
  // "bb" would need 2 + 1 + 2 = 5 columns, so they do not share a line. Width 0 behaves as width
  // 1, which is why "ab" breaks into single letters.
  const Case cases[] = {
      {"", 5, {}, {}},
      {"  one two  three ", 7, {"one two", "three"}, {"one two", "three"}},
      {"a\tb\nc", 80, {"a b c"}, {"a b c"}},
      {"aaaaaaaaaa bb", 4, {"aaaaaaaaaa", "bb"}, {"aaaa", "aaaa", "aa", "bb"}},
      {"x /a/long/path y", 4, {"x", "/a/long/path", "y"}, {"x", "/a/l", "ong/", "path", "y"}},
      // Widths count code points, not bytes.
      {"\xC2\xB5\xC2\xB5\xC2\xB5\xC2\xB5 x",
       4,
       {"\xC2\xB5\xC2\xB5\xC2\xB5\xC2\xB5", "x"},
       {"\xC2\xB5\xC2\xB5\xC2\xB5\xC2\xB5", "x"}},
      {"\xC2\xB5\xC2\xB5\xC2\xB5", 2, {"\xC2\xB5\xC2\xB5\xC2\xB5"}, {"\xC2\xB5\xC2\xB5", "\xC2\xB5"}},
      {"ab", 0, {"ab"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapWords(c.text, c.width, LongWords::kKeep), c.keep) << c.text;
    EXPECT_EQ(WrapWords(c.text, c.width, LongWords::kBreak), c.broken) << c.text;
  }
  // One, two and three bytes long, these characters fill six bytes but count as three.
  EXPECT_EQ(DisplayWidth("a\xC2\xB5\xE2\x82\xAC"), 3u);
}

TEST(QuoteTest, MatchesGoStrconvQuote) {
  // Expected texts with escapes are raw strings, so a backslash there stands for itself; rows that
  // expect real UTF-8 bytes use ordinary literals. A bad sequence yields one \x escape per byte
  // because decoding resumes just one byte later, which is also why the bracket after \xc3 still
  // prints as itself.
  const TextCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},  // truncated sequence
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},                                 // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                 // above U+10FFFF
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},                          // é kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本 kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                                   // soft hyphen (format)
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"x y", R"("x y")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(JSONStringTest, MatchesGoEncodingJSON) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3z", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONString(c.in), c.want) << c.want;
  }
  // The append form must keep what the string already holds.
  std::string out = "x=";
  AppendJSONString(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

// Round trip through nlohmann's parser. The inputs must be valid UTF-8: a bad byte is written as
// U+FFFD and would not read back equal.
TEST(JSONStringTest, OutputIsValidJSONThatReadsBack) {
  const std::string inputs[] = {"<script>&", "tab\tnew\nline", "caf\xc3\xa9", "\xe2\x80\xa8"};
  for (const auto& in : inputs) {
    EXPECT_EQ(nlohmann::json::parse(JSONString(in)).get<std::string>(), in);
  }
}

// prec counts significant digits for g and digits after the point for e and f; -1 asks for the
// shortest digits that read back as the same double.
struct FloatCase {
  double v;
  char fmt;
  int prec;
  const char* want;
};

TEST(FloatTest, MatchesGoStrconv) {
  const double inf = std::numeric_limits<double>::infinity();
  // In the shortest g form the decimal exponent picks the layout: 123456 (exponent 5) stays plain
  // and 1e6 does not, while 0.0001 (exponent -4) stays plain and 0.00001 does not. The rows 0.125
  // with two places and 2.5 with none are exact ties, which go to the even digit.
  const FloatCase cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {0.5, 'g', -1, "0.5"},
      {3, 'g', -1, "3"},
      {-2.5, 'g', -1, "-2.5"},
      {100, 'g', -1, "100"},
      {100000, 'g', -1, "100000"},
      {123456, 'g', -1, "123456"},
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {0.1 + 0.2, 'g', -1, "0.30000000000000004"},
      {1.5e300, 'g', -1, "1.5e+300"},
      {1e21, 'g', -1, "1e+21"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {1e6, 'G', -1, "1E+06"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'f', 2, "-Inf"},
      {std::nan(""), 'g', -1, "NaN"},
      {1234567, 'g', 3, "1.23e+06"},
      {100, 'g', 3, "100"},
      {123, 'g', 2, "1.2e+02"},
      {0.0001234, 'g', 3, "0.000123"},
      {5, 'g', 0, "5"},
      {1.0, 'g', 5, "1"},
      {1.5, 'f', 2, "1.50"},
      {0.125, 'f', 2, "0.12"},
      {2.5, 'f', 0, "2"},
      {0, 'f', 3, "0.000"},
      {1e6, 'f', -1, "1000000"},
      {0.000001234, 'f', -1, "0.000001234"},
      {-12.75, 'f', -1, "-12.75"},
      {123.456, 'e', 2, "1.23e+02"},
      {123.456, 'e', -1, "1.23456e+02"},
      {0, 'e', -1, "0e+00"},
      {1e-100, 'e', 3, "1.000e-100"},
      {1e308, 'f', 1,
       "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328978494688899061249669"
       "721172515611590283743140088328307009198146046031271664502933027185697489699588559043338384466165001178426897626"
       "212945177628091195786707458122783970171784415105291802893207873272974885715430223118336.0"},
      {0.1, 'e', 30, "1.000000000000000055511151231258e-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.want;
  }
  EXPECT_EQ(FormatFloatG(1e6), "1e+06");
  // Long precisions must come out in full: 1 is exact, so 600 places are 600 zeros.
  EXPECT_EQ(FormatFloat(1, 'f', 600), "1." + std::string(600, '0'));
  EXPECT_EQ(FormatFloat(1, 'e', 600), "1." + std::string(600, '0') + "e+00");
}

TEST(GoValueTest, TypeNamesAndPrintForms) {
  struct Case {
    const char* json;
    const char* type;
    const char* print;
  };
  // The numbers cover the three kinds nlohmann tells apart: 1000000 parses as unsigned, -3 as
  // signed and 0.5 as floating point. The object lists b before a to show that the output follows
  // the sorted keys, not the input.
  const Case cases[] = {
      {"true", "bool", "true"},
      {"false", "bool", "false"},
      {"null", "<nil>", "<nil>"},
      {"1000000", "float64", "1e+06"},
      {"-3", "float64", "-3"},
      {"0.5", "float64", "0.5"},
      {R"("text")", "string", "text"},
      {R"([1,"a",null,true])", "[]interface {}", "[1 a <nil> true]"},
      {"[]", "[]interface {}", "[]"},
      {R"({"b":1,"a":[2,3],"c":{"d":"e"}})", "map[string]interface {}", "map[a:[2 3] b:1 c:map[d:e]]"},
      {"{}", "map[string]interface {}", "map[]"},
  };
  for (const auto& c : cases) {
    auto v = nlohmann::json::parse(c.json);
    EXPECT_EQ(GoTypeName(v), c.type) << c.json;
    EXPECT_EQ(GoPrint(v), c.print) << c.json;
  }
}

TEST(GoValueTest, DeepNestingPrintsWithoutExhaustingTheStack) {
  // 200,000 levels would overflow the stack of a recursive printer.
  nlohmann::json v = nlohmann::json::array();
  // Moving v into the new array avoids copying the whole nest at each step.
  for (int i = 0; i < 200000; ++i) v = nlohmann::json::array({std::move(v)});
  std::string text = GoPrint(v);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_NE(text.find("..."), std::string::npos);
  // 65 opening brackets, three dots and 65 closing brackets make 133 characters; the bound leaves
  // room for a somewhat different depth limit.
  EXPECT_LT(text.size(), 200u);
}

TEST(UTF8Test, DecodeAndValidity) {
  // The bytes C2 B5 give (0x02 << 6) | 0x35 = 0xB5, and the s that follows must not count toward
  // the width.
  EXPECT_EQ(DecodeRune("\xc2\xb5s").rune, 0xB5u);
  EXPECT_EQ(DecodeRune("\xc2\xb5s").width, 2u);
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").rune, 0x1F600u);
  EXPECT_EQ(DecodeRune("\xe0\x80\x80").width, 1u);  // overlong
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("caf\xc3"));
  std::string out;
  // Three-byte form: 0x20AC splits into 2, 0x02 and 0x2C, which become E2, 82 and AC.
  AppendRune(out, 0x20AC);
  EXPECT_EQ(out, "\xe2\x82\xac");
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\n'));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrint(0x4E00));
}

}  // namespace
}  // namespace spedra::mtext
