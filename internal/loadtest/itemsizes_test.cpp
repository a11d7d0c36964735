/*
 * Checks newItemSizes from both sides: tables built from valid rules, then the exact error text
 * for malformed ones. The build uses a fixed seed, so checks on drawn values give the same result
 * on each run with the same standard library, and whole tables can be compared for equality.
 */
#include "internal/loadtest/itemsizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace spedra::loadtest {
namespace {

TEST(ItemSizesTest, BuildsTenThousandSizesWithinEachRange) {
  auto fixed = newItemSizes({"100% 4096-4096"});
  ASSERT_TRUE(fixed) << fixed.error().Message();
  ASSERT_EQ(fixed->size(), kItemSizesLen);
  EXPECT_TRUE(std::all_of(fixed->begin(), fixed->end(), [](uint64_t s) { return s == 4096; }));

  // A reversed range means the same as the ordered one.
  auto ordered = newItemSizes({"100% 100-200"});
  auto reversed = newItemSizes({"100% 200-100"});
  ASSERT_TRUE(ordered && reversed);
  // Both builds start from the same seed and see the same lower and upper size, so they match
  // entry by entry, not just in their range.
  EXPECT_EQ(*ordered, *reversed);

  auto commas = newItemSizes({"100% 1,000-2,000"});
  ASSERT_TRUE(commas);
  EXPECT_EQ(*std::min_element(commas->begin(), commas->end()), 1000u);
  // The upper end of a range is exclusive, hence 1999 and not 2000.
  EXPECT_EQ(*std::max_element(commas->begin(), commas->end()), 1999u);

  // Several ranges: each gets its share, shuffled together; the same list
  // always gives the same table.
  auto mixed = newItemSizes({"50.5% 50-500", "49.5% 1-1"});
  ASSERT_TRUE(mixed);
  // 49.5% of 10,000 is 4950. The other rule draws from 50 to 499, so it cannot add a 1 of its own.
  EXPECT_EQ(std::count(mixed->begin(), mixed->end(), 1u), 4950);
  // Before the shuffle the first 5050 entries all come from the first rule, so a 1 among the first
  // 100 shows that the rules were mixed.
  EXPECT_NE(std::find(mixed->begin(), mixed->begin() + 100, 1u), mixed->begin() + 100);
  EXPECT_EQ(*mixed, *newItemSizes({"50.5% 50-500", "49.5% 1-1"}));
}

TEST(ItemSizesTest, RefusesMalformedSizeRulesWithTheFirstFault) {
  const std::map<std::vector<std::string>, std::string> cases = {
      {{"100%4096-4096"}, R"(unable to parse "100%4096-4096"; format should be "x% y-z")"},
      {{"100%  1-5"}, R"(unable to parse "100%  1-5"; format should be "x% y-z")"},
      {{"100% 1--5"}, R"(unable to parse "100% 1--5"; format should be "x% y-z")"},
      {{"100% -100"}, R"(unable to parse "100% -100"; invalid minimum: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"100% 1-x"}, R"(unable to parse "100% 1-x"; invalid maximum: strconv.ParseInt: parsing "x": invalid syntax)"},
      {{"100 1-5"}, R"(unable to parse "100 1-5"; missing percent sign)"},
      {{"a% 1-5"}, R"(unable to parse "a% 1-5"; invalid percentage: strconv.ParseFloat: parsing "a": invalid syntax)"},
      {{"60% 1-5"}, "unable to parse; percentages don't add up to 100%"},
      {{"60% 1-5", "60% 1-5"}, R"(unable to parse "60% 1-5"; percentages don't add up to 100%)"},
      // 0.29 × 100 falls just below 29 in double precision: one entry short.
      {{"0.29% 1-5", "99.71% 1-5"}, "unable to parse; percentages don't add up to 100%"},
      {{}, "unable to parse; percentages don't add up to 100%"},
  };
  for (const auto& [rules, want] : cases) {
    auto got = newItemSizes(rules);
    // This has to stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace spedra::loadtest
