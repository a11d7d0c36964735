/*
 * Checks the logging parts from the bottom up: levels, escaping, numbers and times first, then
 * whole lines through loggers on an in-memory sink, then the sinks and the typed fields. Where the
 * clock is fixed the expected text is compared in full; where the real time gets in, by pattern or
 * by parts. The time zone is process-wide state that SetTZ changes and nothing restores, so a test
 * whose expected text depends on the local zone sets it first.
 */
#include "pkg/mlog/logger.h"
#include "pkg/mtime/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace spedra::mlog {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// Changes the zone for the whole process. The order matters: mtime is told only once TZ holds the
// new value.
void SetTZ(const char* tz) {
  setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  mtime::LocalZoneChanged();
}

// 2024-03-05T13:07:09.042 UTC plus `extra`.
system_clock::time_point March5(std::chrono::nanoseconds extra = 0ns) {
  // The cast is needed because system_clock may tick more coarsely than the nanoseconds of
  // `extra`; it then drops what does not fit.
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(1709644029) + 42ms + extra));
}

// The numbers matter beyond their names: Logger::Log compares levels with <, so their order
// decides what is dropped.
TEST(LevelTest, NamesAndValues) {
  struct Case {
    Level level;
    int value;
    const char* name;
  };
  for (const Case& c : {Case{Level::kDebug, -1, "debug"}, Case{Level::kInfo, 0, "info"}, Case{Level::kWarn, 1, "warn"},
                        Case{Level::kError, 2, "error"}, Case{Level::kDPanic, 3, "dpanic"},
                        Case{Level::kPanic, 4, "panic"}, Case{Level::kFatal, 5, "fatal"}}) {
    EXPECT_EQ(static_cast<int>(c.level), c.value);
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(ParseLevel(c.name), c.level);
  }
  // A value outside the enum still gets a readable name that carries its number.
  EXPECT_EQ(LevelName(static_cast<Level>(9)), "Level(9)");
  // Parsing is case-sensitive and reports an unknown name as an empty optional.
  EXPECT_FALSE(ParseLevel("INFO").has_value());
}

// One object is moved down and then up again, to show that Enabled follows the latest Set and not
// the level it started with.
TEST(AtomicLevelTest, EnablesFromItsLevelUp) {
  AtomicLevel level;
  EXPECT_EQ(level.Get(), Level::kInfo);
  EXPECT_FALSE(level.Enabled(Level::kDebug));
  EXPECT_TRUE(level.Enabled(Level::kInfo));
  level.Set(Level::kDebug);
  EXPECT_TRUE(level.Enabled(Level::kDebug));
  level.Set(Level::kError);
  EXPECT_FALSE(level.Enabled(Level::kWarn));
  EXPECT_TRUE(level.Enabled(Level::kFatal));
}

TEST(EscapeTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The input that holds a NUL is built with an explicit length, since a C string would end at
  // that byte.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\b\f", "\\u0008\\u000c"},
      {"\x7f", "\x7f"},
      {"<a href='x'>&amp;</a>", "<a href='x'>&amp;</a>"},
      {"\u2028\u2029", "\u2028\u2029"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xff", "\\ufffd"},
      {"a\xe2\x82", "a\\ufffd\\ufffd"},                      // truncated sequence
      {"\xc0\x80", "\\ufffd\\ufffd"},                        // overlong NUL
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\x80z", "\\ufffdz"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << c.in;
  }
}

TEST(FloatTest, GoShortestFixedForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {0.001, "0.001"},
      {60, "60"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // The largest double is about 1.8e308, which takes 309 digits in fixed notation and has no
  // fraction.
  std::string big;
  AppendFloat(big, std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 309u);
}

TEST(TimeTest, EncodingInZones) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  // 42 ms + 958 ms make a full second, so that case checks the carry to 13:07:10.000. The case one
  // millisecond before the epoch checks that the fraction is taken downwards, giving .999 of the
  // previous second. The two Berlin cases lie 120 days apart, on either side of the change to
  // summer time.
  const Case cases[] = {
      {"Europe/Berlin", March5(), "2024-03-05T14:07:09.042+0100"},
      {"Europe/Berlin", March5(24h * 120), "2024-07-03T15:07:09.042+0200"},
      {"UTC", March5(), "2024-03-05T13:07:09.042Z"},
      {"Europe/London", March5(), "2024-03-05T13:07:09.042Z"},  // zero offset reads Z
      {"America/New_York", March5(), "2024-03-05T08:07:09.042-0500"},
      {"Asia/Kolkata", March5(), "2024-03-05T18:37:09.042+0530"},
      {"UTC", March5(999999ns), "2024-03-05T13:07:09.042Z"},  // truncated, not rounded
      {"UTC", March5(958ms), "2024-03-05T13:07:10.000Z"},
      {"UTC", system_clock::time_point(-1ms), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SetTZ(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
  }
  SetTZ("UTC");
  std::string zoned;
  // The offset is given in seconds, so 3600 prints as +0100 although the local zone is UTC here.
  AppendTimeInZone(zoned, March5(), 3600);
  EXPECT_EQ(zoned, "2024-03-05T14:07:09.042+0100");
}

// Three loggers share one sink and one fixed time, so whole lines can be compared. The order of
// members is part of the contract: level, time, message, then context fields from the oldest With
// to the newest, then the fields of the call itself.
TEST(LoggerTest, GoldenLines) {
  SetTZ("Europe/Berlin");
  auto sink = std::make_shared<MemorySink>();
  Logger root = NewTestLogger(sink, FixedClock(March5()));
  Logger cache = root.With({String("component", "cache"), Uint("subprocess_id", 3)});
  Logger conn = cache.With({Int("conn_id", 7)});

  root.Info("started");
  cache.Debug("evicting", {Int("count", -4), Bool("forced", false), Float("ratio", 0.25)});
  // Durations are written as seconds: 1500 ms becomes 1.5, and further down 60 s becomes 60 and 1
  // ms becomes 0.001.
  conn.Warn("slow", {Dur("elapsed", 1500ms), String("peer", "127.0.0.1:8080")});
  cache.Error("write failed", {Err(merrors::Error("disk \"full\"")), Uint("size", 10)});
  // Raw text goes into the line unquoted, so "obj" becomes a nested object, while the elements of
  // Strings are quoted and escaped.
  conn.DPanic("odd", {Strings("names", {"a", "b\n"}), Raw("obj", R"({"x":1})")});
  // An error field made from an empty optional adds no member at all, so this line shows only
  // "cause".
  cache.Info("skip", {Err(std::optional<merrors::Error>()), NamedErr("cause", merrors::Error("x"))});
  cache.Info("times", {TimeField("at", March5(24h * 120)), Dur("d", 60s), Dur("ms", 1ms)});

  EXPECT_THAT(
      sink->Lines(),
      testing::ElementsAre(
          R"({"level":"info","ts":"2024-03-05T14:07:09.042+0100","msg":"started"})",
          R"({"level":"debug","ts":"2024-03-05T14:07:09.042+0100","msg":"evicting","component":"cache","subprocess_id":3,"count":-4,"forced":false,"ratio":0.25})",
          R"({"level":"warn","ts":"2024-03-05T14:07:09.042+0100","msg":"slow","component":"cache","subprocess_id":3,"conn_id":7,"elapsed":1.5,"peer":"127.0.0.1:8080"})",
          R"({"level":"error","ts":"2024-03-05T14:07:09.042+0100","msg":"write failed","component":"cache","subprocess_id":3,"error":"disk \"full\"","size":10})",
          R"({"level":"dpanic","ts":"2024-03-05T14:07:09.042+0100","msg":"odd","component":"cache","subprocess_id":3,"conn_id":7,"names":["a","b\n"],"obj":{"x":1}})",
          R"({"level":"info","ts":"2024-03-05T14:07:09.042+0100","msg":"skip","component":"cache","subprocess_id":3,"cause":"x"})",
          R"({"level":"info","ts":"2024-03-05T14:07:09.042+0100","msg":"times","component":"cache","subprocess_id":3,"at":"2024-07-03T15:07:09.042+0200","d":60,"ms":0.001})"));
  // Every write is one whole line.
  for (const std::string& w : sink->Writes()) {
    // This has to stop the test on failure, because back() on an empty string is undefined.
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), '\n');
    // The "b\n" logged above must have been escaped, or its line would count two newlines here.
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1);
  }
}

TEST(LoggerTest, UTCGoldenLineAndVectorOverloads) {
  SetTZ("UTC");
  auto sink = std::make_shared<MemorySink>();
  Logger log = NewTestLogger(sink, FixedClock(March5()));
  // The extreme 64-bit values must keep all their digits; a detour through double would round
  // them.
  std::vector<Field> fields = {Int("min", std::numeric_limits<int64_t>::min()),
                               Uint("max", std::numeric_limits<uint64_t>::max())};
  // Named vectors pick the vector overloads of With and Info, where braces would pick the
  // initializer_list ones.
  log.With(std::vector<Field>{Bool("b", true)}).Info("v", fields);
  EXPECT_THAT(
      sink->Lines(),
      testing::ElementsAre(
          R"({"level":"info","ts":"2024-03-05T13:07:09.042Z","msg":"v","b":true,"min":-9223372036854775808,"max":18446744073709551615})"));
}

// Drives the encoder directly, because Logger::Log fills in only level, time and message and could
// not produce the name, caller and stack members.
TEST(LoggerTest, NamesCallersStacksAndContextWithoutMessage) {
  SetTZ("UTC");
  EncoderConfig config;
  JSONEncoder enc(config);
  std::unique_ptr<Encoder> child = enc.Clone();
  std::vector<Field> ctx = {String("component", "x")};
  child->AddFields(ctx);
  Entry e;
  e.level = Level::kWarn;
  e.time = March5();
  e.logger_name = "root";
  e.caller = "mlog/logger_test.cpp:12";
  e.message = "m";
  e.stack = "frame";
  std::string out;
  std::vector<Field> own = {Int("n", 1)};
  ASSERT_TRUE(child->EncodeEntry(e, own, out));
  EXPECT_EQ(
      out,
      R"({"level":"warn","ts":"2024-03-05T13:07:09.042Z","logger":"root","caller":"mlog/logger_test.cpp:12","msg":"m","component":"x","n":1,"stacktrace":"frame"})"
      "\n");
  // The original encoder is not changed by its clone.
  out.clear();
  ASSERT_TRUE(enc.EncodeEntry(e, {}, out));
  EXPECT_EQ(out.find("component"), std::string::npos);

  EncoderConfig bare;
  bare.level_key = "";
  bare.time_key = "";
  bare.message_key = "";
  // Nothing comes before the context fields here, so this also checks that the first of them opens
  // the object without a leading comma.
  JSONEncoder only_fields(bare);
  std::unique_ptr<Encoder> c2 = only_fields.Clone();
  c2->AddFields(ctx);
  out.clear();
  Entry plain;
  ASSERT_TRUE(c2->EncodeEntry(plain, own, out));
  EXPECT_EQ(out, "{\"component\":\"x\",\"n\":1}\n");
}

// A callback that succeeds has its text put in as raw JSON. One that fails does not cost the
// entry: "bad" turns into "badError" with the message as a string.
TEST(LoggerTest, MarshalFieldsAndItsFailure) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = NewTestLogger(sink);
  log.Info("m", {Marshal("ok", [] { return merrors::Result<std::string>("[1,2]"); }),
                 Marshal("bad", [] { return merrors::Result<std::string>(merrors::Fail(merrors::Error("no way"))); })});
  ASSERT_EQ(sink->Lines().size(), 1u);
  // This logger runs on the real clock, so only the end of the line can be compared.
  EXPECT_THAT(sink->Lines()[0], testing::EndsWith(R"("msg":"m","ok":[1,2],"badError":"no way"})"));
}

// The test keeps its own pointer to the AtomicLevel inside the core, so a Set takes effect on an
// existing logger without building a new one.
TEST(LoggerTest, LevelFiltering) {
  auto sink = std::make_shared<MemorySink>();
  auto level = std::make_shared<AtomicLevel>(Level::kInfo);
  Logger log(NewIOCore(std::make_shared<JSONEncoder>(), sink, level));
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  log.Debug("no");
  log.Info("yes");
  level->Set(Level::kDebug);
  log.Debug("now");
  level->Set(Level::kError);
  log.Warn("no");
  log.Panic("panic lines only log");
  // Of the five calls, "yes", "now" and the panic line get through; panic passes although the
  // level is error by then.
  ASSERT_EQ(sink->Lines().size(), 3u);
  EXPECT_THAT(sink->Lines()[0], testing::HasSubstr(R"("msg":"yes")"));
  EXPECT_THAT(sink->Lines()[1], testing::HasSubstr(R"("level":"debug")"));
  EXPECT_THAT(sink->Lines()[2], testing::StartsWith(R"({"level":"panic")"));
  // Panic-level entries are flushed at once.
  EXPECT_EQ(sink->SyncCount(), 1);
}

TEST(LoggerTest, NopDiscards) {
  Logger nop = Logger::Nop();
  EXPECT_FALSE(nop.Enabled(Level::kFatal));
  nop.Error("x", {Int("a", 1)});
  nop.With({String("a", "b")}).Info("y");
  EXPECT_TRUE(nop.Sync());
  // A default-constructed logger acts like Nop(). The calls with {} also check at compile time
  // that empty braces are not ambiguous between the initializer_list and vector overloads.
  Logger def;
  def.Info("z");
  def.Info("empty braces", {});
  def.With({}).Warn("w", std::vector<Field>{});
}

// A line that cannot be written is given up, not kept for a retry: once the sink works again only
// "back" is in it.
TEST(LoggerTest, SinkFailureIsSurvived) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = NewTestLogger(sink);
  sink->FailWrites(merrors::Error("device gone"));
  log.Error("lost");
  sink->FailWrites(std::nullopt);
  log.Info("back");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], testing::HasSubstr("back"));
}

// EXPECT_EXIT runs the block in a child process, so the exit does not end the test run. It matches
// the pattern against the child's stderr, which is why the logger writes there.
TEST(LoggerTest, FatalWritesFlushesAndExits) {
  EXPECT_EXIT(
      {
        Logger log = NewLogger(StderrSink());
        log.Fatal("giving up", {String("why", "test")});
      },
      testing::ExitedWithCode(1), R"(\{"level":"fatal","ts":"[^"]+","msg":"giving up","why":"test"\})");
}

// Eight threads with 200 lines each must give 1600 lines, none lost or mixed up. Each thread
// derives its own child from the shared logger, so With runs concurrently too.
TEST(LoggerTest, ConcurrentLinesStayWhole) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = NewTestLogger(sink).With({String("component", "t")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      Logger mine = log.With({Int("thread", t)});
      for (int i = 0; i < 200; ++i) mine.Info("line", {Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, testing::MatchesRegex(
                       R"(\{"level":"info","ts":"[^"]+","msg":"line","component":"t","thread":[0-7],"i":[0-9]+\})"));
  }
}

// A failing first sink must not keep the line from the second: "two" is missing from a but present
// in b, while the caller still gets the error of a.
TEST(SinkTest, TeeWritesBothAndReportsFirstError) {
  auto a = std::make_shared<MemorySink>();
  auto b = std::make_shared<MemorySink>();
  TeeSink tee(a, b);
  ASSERT_TRUE(tee.Write("one\n"));
  a->FailWrites(merrors::Error("a broke"));
  merrors::Status st = tee.Write("two\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "a broke");
  EXPECT_EQ(a->Text(), "one\n");
  EXPECT_EQ(b->Text(), "one\ntwo\n");
  ASSERT_TRUE(tee.Sync());
  EXPECT_EQ(a->SyncCount(), 1);
  EXPECT_EQ(b->SyncCount(), 1);
}

// Each block opens the file anew, so the first line survives only if opening appends instead of
// truncating.
TEST(SinkTest, FileSinkAppends) {
  std::string dir = testing::TempDir();
  // The process id keeps test runs that share a temporary folder from writing to the same file.
  std::string path = dir + "/mlog_file_sink_" + std::to_string(getpid()) + ".log";
  ::unlink(path.c_str());
  {
    auto sink = FdSink::OpenFile(path);
    ASSERT_TRUE(sink) << sink.error().Message();
    NewLogger(*sink).Info("first");
  }
  {
    auto sink = FdSink::OpenFile(path);
    ASSERT_TRUE(sink);
    NewLogger(*sink).Info("second");
    ASSERT_TRUE((*sink)->Sync());
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), testing::MatchesRegex(R"(\{.*"msg":"first"\}
\{.*"msg":"second"\}
)"));
  ::unlink(path.c_str());

  // A missing folder is an error here and is not created; the message names the operation, the
  // path and the reason.
  auto missing = FdSink::OpenFile("/nonexistent-dir/x.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-dir/x.log: no such file or directory");
}

TEST(SinkTest, StringTestLogger) {
  // The logger is given a pointer to this string, so the string is declared first and outlives it.
  std::string out;
  Logger log = NewTestLogger(&out);
  log.Debug("d");
  EXPECT_THAT(out, testing::MatchesRegex(R"(\{"level":"debug","ts":"[^"]+","msg":"d"\}
)"));
}

}  // namespace
}  // namespace spedra::mlog

namespace spedra::mlog {
namespace {

// A minimal duration type, to show that Dur accepts a type for its Nanoseconds() method alone.
struct NanoDuration {
  int64_t ns;
  int64_t Nanoseconds() const { return ns; }
};

// The fields are appended to a lone "{", so the expected text has no closing brace. A status
// without an error, an empty slice and nullopt leave nothing behind, not even a comma. Repeated
// keys are written as they come, hence "error" twice.
TEST(FieldTest, DurationTypesWithNanoseconds) {
  std::string out = "{";
  AppendField(out, Dur("d", NanoDuration{2500000000}));
  AppendField(out, Dur("neg", -1500ms));
  AppendField(out, Dur("tiny", 1ns));
  AppendField(out, Err(merrors::Status()));
  AppendField(out, Err(merrors::Status(merrors::Fail(merrors::Error("bad")))));
  AppendField(out, Err(merrors::ErrSlice()));
  AppendField(out, NamedErr("none", std::nullopt));
  merrors::ErrSlice two;
  two.Add(merrors::Error("one"));
  two.Add(merrors::Error("two"));
  // The two messages are joined by a newline, which the JSON string then shows in its escaped
  // form.
  AppendField(out, Err(two));
  EXPECT_EQ(out, R"({"d":2.5,"neg":-1.5,"tiny":0.000000001,"error":"bad","error":"one\ntwo")");
}

}  // namespace
}  // namespace spedra::mlog

#include "pkg/mtime/duration.h"
#include "pkg/mtime/time.h"

namespace spedra::mlog {
namespace {

// The zone comes from each value: Berlin for a local one, Z after UTC(), and -3 * 3600 - 1800 =
// -12600 seconds print as -0330. The 42999999 ns are cut to .042, not rounded to .043. A default
// mtime::Time is the start of year 1, not of 1970.
TEST(FieldTest, MtimeValues) {
  SetTZ("Europe/Berlin");
  std::string out = "{";
  AppendField(out, Dur("d", mtime::Duration(std::chrono::milliseconds(90500))));
  AppendField(out, TimeField("local", mtime::Time::FromUnix(1709644029, 42999999)));
  AppendField(out, TimeField("utc", mtime::Time::FromUnix(1709644029, 42000000).UTC()));
  AppendField(out, TimeField("fixed", mtime::Time::FromUnix(1709644029, 0).InFixedZone(-3 * 3600 - 1800)));
  AppendField(out, TimeField("zero", mtime::Time()));
  EXPECT_EQ(out, R"({"d":90.5,"local":"2024-03-05T14:07:09.042+0100","utc":"2024-03-05T13:07:09.042Z",)"
                 R"("fixed":"2024-03-05T09:37:09.000-0330","zero":"0001-01-01T00:00:00.000Z")");
}

}  // namespace
}  // namespace spedra::mlog
