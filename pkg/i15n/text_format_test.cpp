/*
 * Checks the text format in both directions. One test writes families, compares the exact text and
 * parses it back; the other three feed hand-written text to ParseText, covering how suffixed lines
 * join a base family, which loose spellings are accepted, and which texts fail with what message.
 * The tests share no state, so their order doesn't matter.
 */
#include "pkg/i15n/text_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace spedra::i15n {
namespace {

TEST(TextFormatTest, WritesHelpTypeAndEscapes) {
  // The samples are chosen for their formatting: help and label values with the bytes that need
  // escaping, sets of two labels, a timestamp, infinities and NaN, and numbers on both sides of
  // the switch to exponent form.
  std::vector<MetricFamily> families = {
      {"a_total", "line one\nback\\slash \"q\"", MetricType::kCounter, {{"a_total", {}, 3, std::nullopt}}},
      {"b",
       "",
       MetricType::kGauge,
       {{"b", {{"k", "v\"q\\\n"}, {"z", "1"}}, 1e21, std::nullopt},
        {"b", {{"k", "w"}, {"z", "2"}}, -0.5, 1700000000000}}},
      {"c",
       "specials",
       MetricType::kGauge,
       {{"c", {{"x", "inf"}}, HUGE_VAL, std::nullopt},
        {"c", {{"x", "-inf"}}, -HUGE_VAL, std::nullopt},
        {"c", {{"x", "nan"}}, std::nan(""), std::nullopt},
        {"c", {{"x", "big"}}, 1e6, std::nullopt},
        {"c", {{"x", "small"}}, 1.25e-5, std::nullopt},
        {"c", {{"x", "int"}}, 32631, std::nullopt}}},
  };
  // Double quotes stay bare in help but are escaped in a label value. 1e6 prints as 1e+06, while
  // 32631 keeps plain digits. b has no help, so its HELP line ends in a space.
  EXPECT_EQ(WriteText(families),
            "# HELP a_total line one\\nback\\\\slash \"q\"\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b \n"
            "# TYPE b gauge\n"
            "b{k=\"v\\\"q\\\\\\n\",z=\"1\"} 1e+21\n"
            "b{k=\"w\",z=\"2\"} -0.5 1700000000000\n"
            "# HELP c specials\n"
            "# TYPE c gauge\n"
            "c{x=\"inf\"} +Inf\n"
            "c{x=\"-inf\"} -Inf\n"
            "c{x=\"nan\"} NaN\n"
            "c{x=\"big\"} 1e+06\n"
            "c{x=\"small\"} 1.25e-05\n"
            "c{x=\"int\"} 32631\n");
  // Reading back what was written shows that both directions agree on escapes, timestamps and
  // special values.
  auto back = ParseText(WriteText(families));
  ASSERT_TRUE(back) << back.error().Message();
  // ASSERT rather than EXPECT, since the lines below index into the vector.
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].help, families[0].help);
  EXPECT_EQ((*back)[1].samples[0].labels, families[1].samples[0].labels);
  EXPECT_EQ((*back)[1].samples[1].timestamp_ms, 1700000000000);
  EXPECT_TRUE(std::isinf((*back)[2].samples[0].value) && (*back)[2].samples[0].value > 0);
  EXPECT_TRUE(std::isinf((*back)[2].samples[1].value) && (*back)[2].samples[1].value < 0);
  // NaN is unequal to itself, so a comparison with == would fail here.
  EXPECT_TRUE(std::isnan((*back)[2].samples[2].value));
  EXPECT_EQ((*back)[2].samples[4].value, 1.25e-5);
}

// The TYPE lines come before their samples because the parser picks a sample's family as it reads
// the line.
TEST(TextFormatTest, GroupsSummaryAndHistogramLines) {
  auto f = ParseText(
      "# TYPE s summary\n"
      "s{quantile=\"0.5\"} 1\n"
      "s_sum 2\n"
      "s_count 3\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"1\"} 1\n"
      "h_bucket{le=\"+Inf\"} 2\n"
      "h_sum 4\n"
      "h_count 2\n"
      "other_sum 1\n");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0].name, "s");
  EXPECT_EQ((*f)[0].type, MetricType::kSummary);
  EXPECT_EQ((*f)[0].samples.size(), 3u);
  EXPECT_EQ((*f)[1].name, "h");
  // Two _bucket lines plus _sum and _count.
  EXPECT_EQ((*f)[1].samples.size(), 4u);
  EXPECT_EQ((*f)[2].name, "other_sum");
  // No family called other exists, so other_sum keeps its full name and, without a TYPE line,
  // stays untyped.
  EXPECT_EQ((*f)[2].type, MetricType::kUntyped);
}

// Blank lines, one-word comments, an upper-case type, blanks around label parts, a trailing comma,
// an empty label set and tabs as separators must parse without error.
TEST(TextFormatTest, AcceptsTheFormatsLatitude) {
  auto f = ParseText(
      "\n"
      "   # just a comment\n"
      "#\n"
      "# HELP\n"
      "# TYPE x COUNTER\n"
      "x{ a = \"1\" , b=\"2\", } 1.5E3\n"
      "x{} .5\n"
      "x\t7\t-12\n"
      "y infinity\n"
      "z -Inf\n");
  ASSERT_TRUE(f) << f.error().Message();
  // These are x, y and z; the lone "# HELP" names no metric and adds no family.
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0].type, MetricType::kCounter);
  ASSERT_EQ((*f)[0].samples.size(), 3u);
  EXPECT_EQ((*f)[0].samples[0].value, 1500);
  EXPECT_EQ((*f)[0].samples[0].labels, (std::vector<LabelPair>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ((*f)[0].samples[1].value, 0.5);
  // The third x line is split by tabs: 7 is the value and -12 the timestamp, which may be
  // negative.
  EXPECT_EQ((*f)[0].samples[2].timestamp_ms, -12);
}

TEST(TextFormatTest, RejectsMalformedText) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"x 1", "text format parsing error in line 1: unexpected end of input stream"},
      {"x 1\nzoq_agent_cache_h", "text format parsing error in line 2: unexpected end of input stream"},
      {"x\n", "text format parsing error in line 1: expected float as value, got \"\""},
      {"x abc\n", "text format parsing error in line 1: expected float as value, got \"abc\""},
      {"x 0x10\n", "text format parsing error in line 1: expected float as value, got \"0x10\""},
      {"x 1_000\n", "text format parsing error in line 1: expected float as value, got \"1_000\""},
      {"x 1e999\n", "text format parsing error in line 1: expected float as value, got \"1e999\""},
      {"x +NaN\n", "text format parsing error in line 1: expected float as value, got \"+NaN\""},
      {"x 1 2.5\n", "text format parsing error in line 1: expected integer as timestamp, got \"2.5\""},
      {"x 1 2 3\n", "text format parsing error in line 1: spurious string after timestamp"},
      {"x{a=\"b\" 1\n", "text format parsing error in line 1: unexpected character after label value"},
      {"x{a=\"b\\q\"} 1\n", "text format parsing error in line 1: invalid escape sequence '\\q'"},
      {"x{a=\"1\",a=\"2\"} 1\n", "text format parsing error in line 1: duplicate label name \"a\" for metric \"x\""},
      {"x{1a=\"1\"} 1\n", "text format parsing error in line 1: invalid label name for metric \"x\""},
      {"1x 1\n", "text format parsing error in line 1: invalid metric name"},
      {"x-y 1\n", "text format parsing error in line 1: invalid metric name"},
      {"# TYPE x counter\n# TYPE x gauge\n",
       "text format parsing error in line 2: second TYPE line for metric name \"x\", or TYPE "
       "reported after samples"},
      {"x 1\n# TYPE x counter\n",
       "text format parsing error in line 2: second TYPE line for metric name \"x\", or TYPE "
       "reported after samples"},
      {"# HELP x a\n# HELP x b\n", "text format parsing error in line 2: second HELP line for metric name \"x\""},
      {"# TYPE x meter\n", "text format parsing error in line 1: unknown metric type \"meter\""},
      {"# HELP x bad \\t escape\n", "text format parsing error in line 1: invalid escape sequence '\\t'"},
      {"# TYPE s summary\ns{quantile=\"x\"} 1\n",
       "text format parsing error in line 2: expected float as value for \"quantile\" label, got \"x\""},
  };
  for (const auto& c : cases) {
    auto f = ParseText(c.text);
    // Stops the test if a text is accepted, because error() below needs a failed result.
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().Message(), c.error) << c.text;
  }
  // Empty text has no unfinished line, so it is valid.
  EXPECT_TRUE(ParseText(""));
}

}  // namespace
}  // namespace spedra::i15n
