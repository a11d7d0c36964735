/*
 * Checks that metrics written to disk by PersistMetrics come back when New is given the path of
 * that file. The file holds a header line, one line per throughput meter, an empty line and then a
 * text exposition; damage in the exposition leaves the meters restored. A test either persists a
 * first handle or writes the file by hand, then calls Restore and compares the readings and the
 * captured log lines. The file has to be in place before Restore, because New does the reading.
 */
#include "pkg/i15n/persisted_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/metrics/help_map.h"
#include "pkg/i15n/test_util.h"
#include "pkg/i15n/text_format.h"
#include "pkg/msync/thread.h"

namespace spedra::i15n {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;

// Gives each test a directory of its own, emptied before and removed after, so that a file left by
// one test cannot be restored by another.
class PersistedMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name keeps the
    // tests of one process apart.
    dir_ = fs::temp_directory_path() / ("i15n_persist_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left a directory of the
    // same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // PersistMetrics takes the directory while New takes the full path, so this name has to equal
  // the one PersistMetrics gives its file.
  std::string Path() const { return (dir_ / "orvane-spedra.metrics").string(); }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the text
  // is on disk when the method returns.
  void WriteFile(const std::string& text) const { std::ofstream(Path(), std::ios::binary) << text; }
  std::string ReadFile() const {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::shared_ptr<I15N> Restore(const CapturedLog& log) const {
    return New("zoq_agent", log.logger, "test", Path(), metrics::HelpMap());
  }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // rfind with position 0 is a prefix test. The finished file starts with "orvane", so it is
      // not counted here.
      if (e.path().filename().string().rfind(".metrics.", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(PersistedMetricsTest, PersistAndRestoreIntoAFreshHandle) {
  CapturedLog first_log;
  // With an empty path there is nothing to restore, so this handle starts from zero.
  auto first = New("zoq_agent", first_log.logger, "test", "", metrics::HelpMap());
  first->Counter("cache", "hits")->Add(10);
  // 1000 in 2000000000 ns, which is 2 s, gives the rate of 500 expected after the restore.
  first->Throughput("downstream", "bytes_out_persec")->Add(1000, 2000000000);
  // A meter that has seen nothing still gets its line in the file.
  first->Throughput("upstream", "bytes_in_persec")->Add(0, 0);
  first->Gauge("cache", "bytes_stored")->Set(77);
  first->Counters("in", "requests", {"code", "method"})->Counter({{"code", "200"}, {"method", "GET"}})->Add(5);
  // These four system gauges get nonzero values so that the zeros read at the end of the test
  // prove they were not restored.
  first->Gauge("sys_cpu", "percent")->Set(50);
  first->Gauge("sys", "max_open_files")->Set(1024);
  first->Gauge("sys_load", "1")->Set(0.5);
  first->Gauge("sys_net", "eth0_bytes_in")->Set(99);
  ASSERT_TRUE(PersistMetrics(*first, dir_.string(), first_log.logger));
  EXPECT_TRUE(TempFiles().empty());

  std::string file = ReadFile();
  ASSERT_EQ(file.rfind("# persisted throughput\n", 0), 0u);
  // The newline at the start of the needle ties the match to a whole line.
  EXPECT_NE(file.find("\nzoq_agent downstream bytes_out_persec 1000 2000000000\n"), std::string::npos);
  EXPECT_NE(file.find("\nzoq_agent upstream bytes_in_persec 0 0\n"), std::string::npos);
  // The first empty line ends the throughput section; adding 2 steps over both newlines to the
  // first byte of the exposition.
  size_t blank = file.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  std::string exposition = file.substr(blank + 2);
  EXPECT_EQ(exposition.rfind("# HELP ", 0), 0u);
  EXPECT_TRUE(ParseText(exposition));
  // Masking with perms::all leaves the mode bits, which must be exactly 0600: read and write for
  // the owner and nothing for others.
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  CapturedLog log;
  auto i = Restore(log);
  EXPECT_TRUE(log.Lines("error").empty());
  EXPECT_TRUE(log.Lines("warn").empty());

  auto hits = i->Counter("cache", "hits");
  EXPECT_EQ(hits->Read(), 10);
  hits->Add(3);
  // The restored 10 counts towards Read but not towards the rolling value, which sees just the 3
  // added since.
  EXPECT_EQ(hits->RollingRead(), 3);
  EXPECT_EQ(hits->Read(), 13);

  auto meter = i->Throughput("downstream", "bytes_out_persec");
  EXPECT_EQ(meter->Read(), (ThroughputReading{1000, 2000000000, 500}));
  // Unlike a counter, a meter brings its persisted reading into the rolling value as well.
  EXPECT_EQ(meter->RollingRead(), (ThroughputReading{1000, 2000000000, 500}));
  // Still two: the lookup above found the restored meter instead of adding a third.
  EXPECT_EQ(i->Throughputs().size(), 2u);

  auto stored = i->Gauge("cache", "bytes_stored");
  EXPECT_EQ(stored->Read(), 77);
  EXPECT_EQ(stored->RollingRead(), 0);

  auto requests = i->Counters("in", "requests", {"code", "method"});
  EXPECT_EQ(requests->Counter({{"code", "200"}, {"method", "GET"}})->Read(), 5);

  // The first element spells out std::pair so that the element type of the braced list can be
  // deduced.
  for (auto [c, n] :
       {std::pair{"sys_cpu", "percent"}, {"sys", "max_open_files"}, {"sys_load", "1"}, {"sys_net", "eth0_bytes_in"}}) {
    EXPECT_EQ(i->Gauge(c, n)->Read(), 0) << c << " " << n;
  }
}

// When threads cannot be started, the restore has to finish with the same values and without
// logging an error.
TEST_F(PersistedMetricsTest, RestoresOnTheCallingThreadWhenNoParserThreadStarts) {
  WriteFile(
      "# persisted throughput\nzoq_agent downstream bytes_out_persec 1000 2000000000\n\n"
      "# TYPE zoq_agent_cache_hits counter\nzoq_agent_cache_hits 10\n"
      "# TYPE zoq_agent_cache_bytes_stored gauge\nzoq_agent_cache_bytes_stored 77\n");
  CapturedLog log;
  std::shared_ptr<I15N> i;
  {
    // The predicate returns true for any argument, so thread starts fail while this object lives.
    // The block ends that before the checks run.
    msync::ScopedThreadStarter fail(msync::FailingThreadStarter([](int64_t) { return true; }));
    i = Restore(log);
  }
  EXPECT_TRUE(log.Lines("error").empty()) << log.sink->Text();
  EXPECT_EQ(i->Counter("cache", "hits")->Read(), 10);
  EXPECT_EQ(i->Counter("cache", "hits")->RollingRead(), 0);
  EXPECT_EQ(i->Gauge("cache", "bytes_stored")->Read(), 77);
  EXPECT_EQ(i->Throughput("downstream", "bytes_out_persec")->Read(), (ThroughputReading{1000, 2000000000, 500}));
}

// A first start has no file yet, which is a normal state: it logs nothing at any level. An empty
// path behaves the same.
TEST_F(PersistedMetricsTest, NoFileAndNoPath) {
  CapturedLog log;
  auto i = Restore(log);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(i->Throughputs().empty());
  auto j = New("zoq_agent", log.logger, "test", "", metrics::HelpMap());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PersistedMetricsTest, ReadsAFileOfAnEarlierVersion) {
  std::ifstream fixture(std::string(SPEDRA_TEST_DATA_DIR) + "/older_agent.metrics", std::ios::binary);
  std::stringstream s;
  s << fixture.rdbuf();
  // The fixture is copied to Path() because Restore reads from there, and the log lines below are
  // expected to carry that path.
  WriteFile(s.str());
  CapturedLog log;
  auto i = Restore(log);
  EXPECT_TRUE(log.Lines("error").empty()) << log.sink->Text();
  auto warns = log.Lines("warn");
  // Both warnings are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(warns.size(), 2u) << log.sink->Text();
  EXPECT_EQ(warns[0]["msg"], "unsure what to do with this metric");
  EXPECT_EQ(warns[0]["metric_component"], "zdx");
  EXPECT_EQ(warns[0]["fam"]["name"], "zoq_agent_zdx_num_editors_24h");
  EXPECT_EQ(warns[0]["metric"]["label"][0]["value"], "a");
  EXPECT_EQ(warns[1]["msg"], "unknown metric type");
  EXPECT_EQ(warns[1]["data"]["name"], "zoq_agent_tap_untyped_thing");
  // The family's logger carries the names in this order.
  std::string raw = log.RawLines("warn")[0];
  // The key metric_name occurs twice in this line and a parsed object would keep one of them, so
  // the check runs on the raw text.
  EXPECT_NE(raw.find("\"component\":\"instrumentation\",\"path\":\"" + Path() +
                     "\",\"metric_name\":\"zdx_num_editors_24h\",\"metric_component\":\"zdx\","
                     "\"metric_name\":\"num_editors_24h\""),
            std::string::npos)
      << raw;

  EXPECT_EQ(i->Counter("cache", "bytes_in")->Read(), 1.5300456e10);
  EXPECT_EQ(i->Counter("cache", "hits")->Read(), 4.2e6);
  EXPECT_EQ(i->Counter("cache", "hits")->RollingRead(), 0);
  EXPECT_EQ(i->Gauge("cache", "bytes_stored")->Read(), 8589934592.0);
  // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
  EXPECT_TRUE(std::isnan(i->Gauge("download", "efficiency")->Read()));
  // HUGE_VAL is positive infinity as a double.
  EXPECT_EQ(i->Gauge("download", "saved_seconds")->Read(), HUGE_VAL);
  EXPECT_EQ(i->Gauge("zdx", "last_zdx_metric_ts")->Read(), 1.7000000005e9);
  // This is the family of the first warning: its value is not taken over, so the gauge starts at
  // 0.
  EXPECT_EQ(i->Gauge("zdx", "num_editors_24h")->Read(), 0);
  // The meter's own rate wins over the persisted gauge.
  EXPECT_EQ(i->Gauge("downstream", "bytes_out_persec")->Read(), 740 / (125 / 1e9));
  EXPECT_EQ(i->Throughput("upstream", "bytes_in_persec")->Read(), (ThroughputReading{1000, 2000000000, 500}));
  auto in = i->Counters("in", "requests", {"code", "method"});
  EXPECT_EQ(in->Counter({{"code", "200"}, {"method", "GET"}})->Read(), 32631);
  EXPECT_EQ(in->Counter({{"code", "404"}, {"method", "GET"}})->Read(), 17);
  EXPECT_EQ(in->Counter({{"code", "201"}, {"method", "PUT"}})->Read(), 25);
  auto meta = i->Counters("meta", "out_requests", {"code", "method"});
  // The label value holds quotes, a backslash and a newline, so it matches only if the escapes of
  // the text format were undone.
  EXPECT_EQ(meta->Counter({{"code", "200"}, {"method", "odd \"quoted\" \\ method\nx"}})->Read(), 3);
  EXPECT_EQ(i->Gauge("sys_cpu", "percent")->Read(), 0);
  EXPECT_EQ(i->Gauge("sys", "max_open_files")->Read(), 0);
  EXPECT_EQ(i->Gauge("sys_net", "eth0_bytes_in")->Read(), 0);

  // Skipped families were not registered at all.
  Scrape scrape = ScrapeMetrics(*i->MetricsHTTPHandler());
  // Samples start at the beginning of a line, hence the newline in front. The search is by prefix,
  // so names with labels or suffixes are caught too.
  for (const char* absent : {"zoq_agent_protobuf_latency_seconds", "zoq_agent_prefetcher_rtt", "zoq_agent_info",
                             "go_goroutines", "zoq_agent_tap_untyped_thing"}) {
    EXPECT_EQ(scrape.body.find(std::string("\n") + absent), std::string::npos) << absent;
  }
  EXPECT_TRUE(log.Lines("error").empty());
}

// One damaged file with the single error it must log and what must survive it; meters pairs a
// component with the reading expected for it.
struct BrokenCase {
  const char* name;
  std::string file;
  const char* error;                                        // expected "error" field, or a prefix of it
  std::vector<std::pair<std::string, std::string>> fields;  // further fields of the error line
  std::vector<std::pair<std::string, ThroughputReading>> meters;
  bool exposition_restored;
};

// Meters read before the damage stay, while the exposition is dropped as a whole, including the
// correct lines ahead of a bad one.
TEST_F(PersistedMetricsTest, EachBrokenFileLogsOneErrorAndDropsItsSection) {
  const std::string good_lines =
      "zoq_agent downstream bytes_out_persec 740 125\n"
      "zoq_agent upstream bytes_in_persec 1000 2000000000\n";
  const std::string exposition =
      "# HELP zoq_agent_cache_hits h\n# TYPE zoq_agent_cache_hits counter\nzoq_agent_cache_hits 10\n"
      "# TYPE zoq_agent_cache_bytes_stored gauge\nzoq_agent_cache_bytes_stored 5\n";
  // 125 ns are 1.25e-7 s, so 740 gives a rate of 5.92e9. The comparison is exact, which is why the
  // rate is spelled as a division by seconds.
  const ThroughputReading down{740, 125, 740 / (125 / 1e9)};
  const ThroughputReading up{1000, 2000000000, 500};
  // A good throughput line has five fields split at single blanks, with the count in parts[3] and
  // the nanoseconds in parts[4]. Two blanks in a row produce an empty field and so make six.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
  std::vector<BrokenCase> cases = {
      {"header without newline", "# persisted throughput", "EOF", {}, {}, false},
      {"empty file", "", "EOF", {}, {}, false},
      {"wrong header",
       "# persisted throughput v2\n" + good_lines + "\n" + exposition,
       "first line was invalid",
       {{"actual line", "# persisted throughput v2\n"}, {"expected line", "# persisted throughput\n"}},
       {},
       false},
      {"four fields after two good lines",
       "# persisted throughput\n" + good_lines + "zoq_agent tap x 1\n\n" + exposition,
       "weird persisted throughput line \"zoq_agent tap x 1\\n\"",
       {},
       {{"downstream", down}, {"upstream", up}},
       false},
      {"double blank makes six fields",
       "# persisted throughput\nzoq_agent tap x  1 2\n\n" + exposition,
       "weird persisted throughput line \"zoq_agent tap x  1 2\\n\"",
       {},
       {},
       false},
      {"no empty line before the end",
       "# persisted throughput\n" + good_lines,
       "EOF",
       {},
       {{"downstream", down}, {"upstream", up}},
       false},
      {"bytes not a number",
       "# persisted throughput\n" + good_lines + "zoq_agent tap x -1 2\n\n" + exposition,
       "strconv.ParseUint: parsing \"-1\": invalid syntax",
       {{"parts[3]", "-1"}},
       {{"downstream", down}, {"upstream", up}},
       false},
      {"nanoseconds out of range",
       "# persisted throughput\nzoq_agent tap x 1 18446744073709551616\n\n" + exposition,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range",
       {{"parts[4]", "18446744073709551616"}},
       {},
       false},
      {"exposition cut in the middle of a line",
       "# persisted throughput\n" + good_lines + "\n" + exposition + "zoq_agent_cache_mi",
       "text format parsing error in line 6: unexpected end of input stream",
       {},
       {{"downstream", down}, {"upstream", up}},
       false},
      {"malformed exposition line",
       "# persisted throughput\n" + good_lines + "\n" + exposition + "zoq_agent_cache_misses{a=\"\\x\"} 1\n",
       "text format parsing error in line 6: invalid escape sequence '\\x'",
       {},
       {{"downstream", down}, {"upstream", up}},
       false},
  };
  for (const BrokenCase& c : cases) {
    // Names the case in failure messages, as the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    WriteFile(c.file);
    CapturedLog log;
    auto i = Restore(log);
    auto errors = log.Lines("error");
    ASSERT_EQ(errors.size(), 1u) << log.sink->Text();
    EXPECT_EQ(errors[0]["msg"], "could not read persisted metrics");
    EXPECT_EQ(errors[0]["component"], "instrumentation");
    EXPECT_EQ(errors[0]["path"], Path());
    EXPECT_EQ(errors[0]["error"], c.error);
    for (const auto& [k, v] : c.fields) EXPECT_EQ(errors[0][k], v) << k;
    // The size rules out missing and surplus meters, which the loop below would not notice by
    // itself.
    EXPECT_EQ(i->Throughputs().size(), c.meters.size());
    for (const auto& [component, reading] : c.meters) {
      // Meters are found by listing them, because asking for one by name would register it if it
      // were absent.
      auto all = i->Throughputs();
      for (const auto& m : all) {
        if (m->Component() == component) {
          EXPECT_EQ(m->Read(), reading) << component;
        }
      }
    }
    // Counter and Gauge create what is missing, so 0 here means that nothing was restored.
    EXPECT_EQ(i->Counter("cache", "hits")->Read(), c.exposition_restored ? 10 : 0);
    EXPECT_EQ(i->Gauge("cache", "bytes_stored")->Read(), c.exposition_restored ? 5 : 0);
  }
}

// A family that parses but cannot be taken over is dropped with its valid samples too, and the
// families after it are still restored.
TEST_F(PersistedMetricsTest, UnrestorableFamiliesAreDroppedWithOneError) {
  struct Case {
    const char* name;
    std::string exposition;
    const char* error;
  } cases[] = {
      {"negative counter", "# TYPE zoq_agent_tap_failures counter\nzoq_agent_tap_failures -3\n",
       "counter zoq_agent_tap_failures has the negative value -3"},
      {"negative labelled counter",
       "# TYPE zoq_agent_out_requests counter\nzoq_agent_out_requests{code=\"200\"} 4\n"
       "zoq_agent_out_requests{code=\"500\"} -Inf\n",
       "counter zoq_agent_out_requests has the negative value -Inf"},
      {"label names differ between samples",
       "# TYPE zoq_agent_out_requests counter\nzoq_agent_out_requests{code=\"200\"} 4\n"
       "zoq_agent_out_requests{code=\"200\",method=\"GET\"} 5\n",
       "samples of zoq_agent_out_requests have different label names"},
      {"labelled and plain samples",
       "# TYPE zoq_agent_out_requests counter\nzoq_agent_out_requests 4\n"
       "zoq_agent_out_requests{code=\"200\"} 5\n",
       "samples of zoq_agent_out_requests have different label names"},
      {"a meter's rate persisted as a counter",
       "# TYPE zoq_agent_downstream_bytes_out_persec counter\nzoq_agent_downstream_bytes_out_persec 9\n",
       "zoq_agent_downstream_bytes_out_persec is registered as a gauge, persisted as a counter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The meter line makes downstream_bytes_out_persec a gauge before the exposition is applied,
    // which the last case needs for its clash. The good counter comes after the bad family to show
    // that restoring goes on.
    WriteFile("# persisted throughput\nzoq_agent downstream bytes_out_persec 740 125\n\n" + c.exposition +
              "# TYPE zoq_agent_cache_hits counter\nzoq_agent_cache_hits 10\n");
    CapturedLog log;
    auto i = Restore(log);
    auto errors = log.Lines("error");
    ASSERT_EQ(errors.size(), 1u) << log.sink->Text();
    EXPECT_EQ(errors[0]["msg"], "could not restore persisted metric");
    EXPECT_EQ(errors[0]["error"], c.error);
    // Other families are restored; the dropped one left nothing behind.
    EXPECT_EQ(i->Counter("cache", "hits")->Read(), 10);
    EXPECT_EQ(i->Counter("tap", "failures")->Read(), 0);
    // The valid sample with value 4 must be gone as well, so the child starts at 0.
    auto fam = i->Counters("out", "requests", {"code"});
    EXPECT_EQ(fam->Counter({{"code", "200"}})->Read(), 0);
    EXPECT_EQ(i->Gauge("downstream", "bytes_out_persec")->Read(), 740 / (125 / 1e9));
    // Counted again because the registrations just made would log a clash if a dropped family had
    // left something behind.
    EXPECT_EQ(log.Lines("error").size(), 1u) << log.sink->Text();
  }
}

// Restored metrics give way to what the running code registers: on a different type or different
// label names the restored one is removed and an error is logged.
TEST_F(PersistedMetricsTest, ThisVersionsRegistrationReplacesAClashingRestoredMetric) {
  WriteFile(
      "# persisted throughput\n\n"
      "# TYPE zoq_agent_cache_hits gauge\nzoq_agent_cache_hits 10\n"
      "# TYPE zoq_agent_in_requests counter\nzoq_agent_in_requests{code=\"200\"} 4\n"
      "# TYPE zoq_agent_cache_misses counter\nzoq_agent_cache_misses 6\n");
  CapturedLog log;
  auto i = Restore(log);
  EXPECT_TRUE(log.Lines("error").empty());
  auto hits = i->Counter("cache", "hits");  // an older version exported a gauge
  // The scrape below must show 1 and not 11: the value of the old gauge is not carried into the
  // counter.
  hits->Add(1);
  // The family now has code and method.
  i->Counters("in", "requests", {"code", "method"})->Counter({{"code", "200"}, {"method", "GET"}})->Add(1);
  auto errors = log.Lines("error");
  ASSERT_EQ(errors.size(), 2u) << log.sink->Text();
  EXPECT_EQ(errors[0]["msg"], "dropped a restored metric that clashes with a registration");
  EXPECT_EQ(errors[0]["metric"], "zoq_agent_cache_hits");
  EXPECT_EQ(errors[1]["msg"], "dropped a restored metric family with other label names");
  // A restored metric that agrees is simply taken over.
  EXPECT_EQ(i->Counter("cache", "misses")->Read(), 6);
  // Parsing the served text checks what is really exported, not just what the handles read.
  auto served = ParseText(ScrapeMetrics(*i->MetricsHTTPHandler()).body);
  ASSERT_TRUE(served);
  // Counts the families found, since the checks inside the loop would not run at all for a missing
  // one.
  int seen = 0;
  for (const auto& f : *served) {
    if (f.name == "zoq_agent_cache_hits") {
      ++seen;
      EXPECT_EQ(f.type, MetricType::kCounter);
      EXPECT_EQ(f.samples[0].value, 1);
    }
    if (f.name == "zoq_agent_in_requests") {
      ++seen;
      // One sample means that the restored child, which had code alone and the value 4, is no
      // longer exported.
      ASSERT_EQ(f.samples.size(), 1u);
      EXPECT_EQ(f.samples[0].labels, (std::vector<LabelPair>{{"code", "200"}, {"method", "GET"}}));
      EXPECT_EQ(f.samples[0].value, 1);
    }
  }
  EXPECT_EQ(seen, 2);
  // Neither taking over the matching counter nor the scrape may add an error.
  EXPECT_EQ(log.Lines("error").size(), 2u);
}

TEST_F(PersistedMetricsTest, ADirectoryInPlaceOfTheFile) {
  // Creates a directory under the file's own name, so the path exists but has no bytes to read.
  fs::create_directories(Path());
  CapturedLog log;
  auto i = Restore(log);
  auto errors = log.Lines("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "read " + Path() + ": is a directory");
}

TEST_F(PersistedMetricsTest, AnExpositionOverOneMebibyteIsCut) {
  CapturedLog log;
  auto first = New("zoq_agent", log.logger, "test", "", metrics::HelpMap());
  first->Throughput("upstream", "bytes_in_persec")->Add(1000, 2000000000);
  first->Counter("cache", "hits")->Add(10);
  auto fam = first->Counters("in", "requests", {"code", "method"});
  // A sample line holds the 21 bytes of zoq_agent_in_requests and a method of at least 47 bytes,
  // so 20000 lines take more than 1360000 bytes, beyond the 1048576 of one mebibyte.
  for (int k = 0; k < 20000; ++k) {
    fam->Counter({{"code", "200"}, {"method", "METHOD" + std::string(40, 'x') + std::to_string(k)}})->Add(1);
  }
  // Cutting the exposition does not count as a failure to persist.
  ASSERT_TRUE(PersistMetrics(*first, dir_.string(), log.logger));
  std::string file = ReadFile();
  // The limit applies to the bytes after the empty line; the throughput section is not part of it.
  EXPECT_EQ(file.size() - (file.find("\n\n") + 2), kMaxPersistedExposition);

  CapturedLog restore_log;
  auto i = Restore(restore_log);
  auto errors = restore_log.Lines("error");
  ASSERT_EQ(errors.size(), 1u);
  // The cut falls inside a line, so parsing fails and the whole exposition is lost, the small
  // counter included. The meter stands ahead of the cut section and survives.
  EXPECT_NE(errors[0]["error"].get<std::string>().find("unexpected end of input stream"), std::string::npos);
  EXPECT_EQ(i->Counter("cache", "hits")->Read(), 0);
  EXPECT_EQ(i->Throughput("upstream", "bytes_in_persec")->Read(), (ThroughputReading{1000, 2000000000, 500}));
}

// Goes through a failure to create the temporary file, a failure to rename it, and then a success
// that replaces an existing file.
TEST_F(PersistedMetricsTest, AFailedStepKeepsThePreviousFile) {
  CapturedLog log;
  auto i = New("zoq_agent", log.logger, "test", "", metrics::HelpMap());
  i->Counter("cache", "hits")->Add(1);

  auto missing = (dir_ / "missing").string();
  EXPECT_FALSE(PersistMetrics(*i, missing, log.logger));
  auto warns = log.Lines("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["msg"], "could not create temporary metrics file");
  EXPECT_NE(warns[0]["error"].get<std::string>().find("no such file or directory"), std::string::npos);

  // A directory with content under the file's name cannot be replaced.
  fs::create_directories(dir_ / "orvane-spedra.metrics" / "keep");
  // The temporary file can be created this time, so it is the rename that fails.
  EXPECT_FALSE(PersistMetrics(*i, dir_.string(), log.logger));
  // Lines returns the warnings since the start of the log, so the new one is at index 1.
  warns = log.Lines("warn");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1]["msg"], "could not rename temporary metrics file");
  EXPECT_TRUE(fs::is_directory(dir_ / "orvane-spedra.metrics" / "keep"));
  // After a failed rename the temporary file has to be removed as well.
  EXPECT_TRUE(TempFiles().empty());

  fs::remove_all(dir_ / "orvane-spedra.metrics");
  // The old content need not be valid, as it is there just to be replaced.
  WriteFile("previous");
  ASSERT_TRUE(PersistMetrics(*i, dir_.string(), log.logger));
  EXPECT_NE(ReadFile(), "previous");
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace spedra::i15n

namespace spedra::i15n {
namespace {

// Reading has an upper bound below the size of this file, so the restore ends with an error
// instead of taking in all of it.
TEST_F(PersistedMetricsTest, AnOversizedFileIsReadOnlyInPart) {
  std::string file = "# persisted throughput\nzoq_agent upstream bytes_in_persec 1000 2000000000\n\n";
  file += "# TYPE zoq_agent_cache_hits counter\nzoq_agent_cache_hits 10\n";
  // Each filler line is a comment of 1003 bytes, which adds size without adding metrics. The loop
  // stops once the file has reached 17 MiB, or 17825792 bytes.
  std::string filler = "# " + std::string(1000, 'c') + "\n";
  while (file.size() < (17u << 20)) file += filler;
  file += "zoq_agent_cache_misses 1\n";
  WriteFile(file);
  CapturedLog log;
  auto i = Restore(log);
  auto errors = log.Lines("error");
  ASSERT_EQ(errors.size(), 1u);
  // Each line of the file ends in a newline, so an unexpected end of input can only come from
  // reading part of it.
  EXPECT_NE(errors[0]["error"].get<std::string>().find("unexpected end of input stream"), std::string::npos);
  EXPECT_EQ(i->Counter("cache", "hits")->Read(), 0);
  EXPECT_EQ(i->Throughput("upstream", "bytes_in_persec")->Read().count, 1000u);
}

}  // namespace
}  // namespace spedra::i15n
