/*
 * Compares FormatLogLine's whole output, newline included, with literal text. The fixture sets TZ
 * to UTC and supplies a fixed instant, so the expected times do not depend on the machine's zone.
 * One test walks a table of errors and key/value lists; the other lets a pair replace the time.
 */
#include "internal/utils/log.h"
#include "pkg/mtime/time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace spedra::utils {
namespace {

using std::chrono::system_clock;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a std::string before setenv runs, since setenv may invalidate the pointer getenv
    // returned.
    old_tz_ = getenv("TZ") ? getenv("TZ") : "";  // NOLINT(concurrency-mt-unsafe)
    setenv("TZ", "UTC", 1);                      // NOLINT(concurrency-mt-unsafe)
    mtime::LocalZoneChanged();
  }
  void TearDown() override {
    setenv("TZ", old_tz_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    mtime::LocalZoneChanged();
  }
  // 2024-05-06T07:08:09Z
  const system_clock::time_point at_ = system_clock::from_time_t(1714979289);
  std::string old_tz_;
};

TEST_F(LogTest, Lines) {
  struct Case {
    const char* name;
    std::optional<merrors::Error> err;
    std::vector<LogValue> kv;
    std::string want;
  };
  // Shared start of the info lines, left without its closing brace so that a case can append
  // pairs. The error case spells out its whole line because its level differs.
  const std::string head = R"({"level":"info","ts":"2024-05-06T07:08:09Z","msg":"m")";
  const Case cases[] = {
      {"no pairs", std::nullopt, {}, head + "}\n"},
      {"keys in byte order, the later of a key wins",
       std::nullopt,
       {"b", 1, "a", "x", "b", 2},
       head + R"(,"a":"x","b":2})" + "\n"},
      {"an error",
       merrors::Error("bad \"thing\""),
       {"k", true},
       R"({"level":"error","ts":"2024-05-06T07:08:09Z","msg":"m","error":"bad \"thing\"","k":true})"
       "\n"},
      {"html-safe escaping and lists",
       std::nullopt,
       {"h", "<a&b>", "l", std::vector<std::string>{"x", "y"}},
       head + R"(,"h":"\u003ca\u0026b\u003e","l":["x","y"]})" + "\n"},
      {"an odd list",
       std::nullopt,
       {"a", 1, "b"},
       head +
           R"(,"keyvalues":"programmer error; keyvalues len should be even: len(keyvalues)==3 keyvalues==[a 1 b]"})" +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLogLine("m", c.err, c.kv, at_), c.want);
  }
}

TEST_F(LogTest, ATsPairSetsTheTimeAndIsNotWritten) {
  // One hour after at_, so the line must show 08:08:09 instead of 07:08:09, with no second "ts"
  // beside "z".
  const auto other = at_ + std::chrono::hours(1);
  EXPECT_EQ(FormatLogLine("m", std::nullopt, {"ts", other, "z", 1}, at_),
            R"({"level":"info","ts":"2024-05-06T08:08:09Z","msg":"m","z":1})"
            "\n");
}

}  // namespace
}  // namespace spedra::utils
