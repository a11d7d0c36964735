#include "pkg/mlog/production.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace spedra::mlog {
namespace {

size_t CountLines(const std::string& text, std::string_view needle) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(ProductionLoggerTest, SamplesPerLevelAndMessageWithinATick) {
  auto sink = std::make_shared<MemorySink>();
  // A tick long enough that the whole loop falls into it.
  Logger log(NewSamplerCore(NewIOCore(std::make_shared<JSONEncoder>(), sink, std::make_shared<AtomicLevel>()),
                            {std::chrono::hours(1), 100, 100}));
  for (int i = 0; i < 350; ++i) log.Info("same");
  for (int i = 0; i < 5; ++i) log.Warn("same");  // another level counts apart
  log.With({String("k", "v")}).Info("same");     // children share the counts
  const std::string out = sink->Text();
  // 1..100, then the 200th and the 300th; the child's entry is the 351st.
  EXPECT_EQ(CountLines(out, R"("level":"info")"), 102u);
  EXPECT_EQ(CountLines(out, R"("level":"warn")"), 5u);
}

TEST(ProductionLoggerTest, ErrorEntriesCarryAStackAndLowerOnesDoNot) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = NewProductionLogger(sink, Level::kInfo);
  log.Debug("hidden");
  log.Info("plain", {Int("n", 1)});
  log.Error("broken");
  const std::string out = sink->Text();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_THAT(out, ::testing::HasSubstr(R"("msg":"plain","n":1})"));
  EXPECT_EQ(CountLines(out, R"("stacktrace":)"), 1u);
  EXPECT_EQ(CountLines(out, R"("msg":"broken")"), 1u);
}

}  // namespace
}  // namespace spedra::mlog
