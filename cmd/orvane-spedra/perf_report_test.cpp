/*
 * Checks the report lines and CSV records against whole expected strings, so spacing, rounding and
 * the presence of the ", or" part are all fixed. The two line tests walk a table of values, and
 * each expectation is non-fatal, so one bad row does not hide the others.
 */
#include "cmd/orvane-spedra/perf_report.h"

#include <gtest/gtest.h>

namespace spedra::orvane_spedra {
namespace {

TEST(PerfReport, ThousandsLines) {
  struct Case {
    int64_t value;
    std::string want;
  };
  // 999 and 1000 sit on either side of the first comma, and -1234 shows that the sign is not
  // counted as a digit.
  const Case cases[] = {
      {0, "0 failures"},
      {999, "999 failures"},
      {1000, "1000 failures, or 1,000"},
      {10000, "10000 failures, or 10,000"},
      {1234567, "1234567 failures, or 1,234,567"},
      {-1234, "-1234 failures, or -1,234"},
  };
  for (const auto& c : cases) EXPECT_EQ(cachePerfThousandsSep(c.value, "failures"), c.want);
}

TEST(PerfReport, HumanSizeLines) {
  struct Case {
    double value;
    std::string label, unit, want;
  };
  // 999.5 takes a prefix although it is below 1000, while 999 does not. 1e30 runs out of prefixes
  // and prints whole units.
  const Case cases[] = {
      {1310720000, "content bytes sent", "B", "1310720000 content bytes sent, or 1.22 GB"},
      {3456.789, "requests per second", "rps", "3456.79 requests per second, or 3.38 Krps"},
      {5.5, "requests per second", "rps", "5.50 requests per second, or 5.5rps"},
      {5, "requests per second", "rps", "5 requests per second"},
      {0, "requests per second", "rps", "0 requests per second"},
      {999, "content bytes sent", "B", "999 content bytes sent"},
      {999.5, "content bytes sent", "B", "999.50 content bytes sent, or 0.98 KB"},
      {1024, "content bytes sent", "B", "1024 content bytes sent, or 1 KB"},
      {123.456, "bits per second", "bps", "123.46 bits per second, or 123.5bps"},
      {1e30, "bits per second", "bps", "1000000000000000019884624838656 bits per second, or 827181 Ybps"},
  };
  for (const auto& c : cases) EXPECT_EQ(cachePerfHumanSize(c.value, c.label, c.unit), c.want) << c.value;
}

TEST(PerfReport, CSVQuoting) {
  // Inner spaces need no quotes, and the empty last field leaves a trailing comma.
  EXPECT_EQ(CSVRecord({"Mixed 25% Put", "1", ""}), "Mixed 25% Put,1,");
  EXPECT_EQ(CSVRecord({"a,b", "say \"x\"", " lead", "two\nlines"}),
            "\"a,b\",\"say \"\"x\"\"\",\" lead\",\"two\nlines\"");
}

}  // namespace
}  // namespace spedra::orvane_spedra
