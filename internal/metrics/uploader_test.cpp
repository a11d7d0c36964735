/*
 * Runs the real uploader against fake HTTP services, a temporary directory and a settable clock,
 * then checks what arrived, what the gauges read and what the file holds. A test fills the meters,
 * builds an uploader with Make, calls Init and then Pass, moving the clock with At between passes.
 * Tests of stopping and of timing put the uploader under a repeater and send it signals. Separate
 * tables cover the scrape filter and the naming of the daily gauges. Passes can outlive Run, so
 * the fixture waits for them before it tears anything down.
 */
#include "internal/metrics/uploader.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "herdly/workerwrappers/wrappers.h"
#include "internal/metrics/help_map.h"
#include "internal/zdxcli/senders.h"
#include "tests/cloudfake/env.h"
#include "tests/cloudfake/fake_service.h"
#include "tests/cloudfake/service_client.h"
#include "tests/cloudfake/uploader_fixture.h"

namespace spedra::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Initialised at namespace scope, so the call is made before main starts the tests.
const bool kTestBuild = cloudfake::EnableTestBuild();

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kT0 = 1709640000LL * kSecond;  // 2024-03-05T12:00:00Z
constexpr double kMiB = 1048576;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// content check in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The event line of an analytics body: {"msg":...,"type":...}.
nlohmann::json EventLine(const std::string& body) {
  // The event is the second line of the body. Should no newline follow it, the length wraps to a
  // very large number and substr takes the rest.
  size_t nl = body.find('\n');
  return nlohmann::json::parse(body.substr(nl + 1, body.find('\n', nl + 1) - nl - 1));
}

// The two cases of 65537 and 65536 bytes pin the limit from both sides: the first ends the text
// with an error and loses "y 2" after it, the second is kept whole.
TEST(FilterScrapeTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    bool error;
  } cases[] = {
      {"help dropped, type kept, no final newline", "# HELP a_total Things.\n# TYPE a_total counter\na_total 3\n",
       "# TYPE a_total counter\na_total 3", false},
      {"bare # TYPE and other comments dropped", "# TYPE\n# TYPE x gauge\n#TYPE y gauge\n# note\nx 1\n",
       "# TYPE x gauge\nx 1", false},
      {"empty lines and carriage returns", "\r\nx 1\r\n\n\ny{l=\"v\"} 2\r\n", "x 1\ny{l=\"v\"} 2", false},
      {"a last line without newline", "x 1\ny 2", "x 1\ny 2", false},
      {"nothing", "", "", false},
      {"a line over 64 KiB ends the text", "x 1\n" + std::string(65537, 'z') + "\ny 2\n", "x 1", true},
      {"a line of exactly 64 KiB is kept", std::string(65536, 'z') + "\n", std::string(65536, 'z'), false},
  };
  for (const Case& c : cases) {
    FilteredScrape got = FilterScrape(c.body);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.error.has_value(), c.error) << c.name;
  }
}

// Members are set up for the common case, with both caches enabled and daily reports not switched
// on; a test changes cfg_ or instrm_ before it calls Make, which hands them to the uploader.
class UploaderTest : public cloudfake::UploaderFixture {
 protected:
  UploaderTest() {
    char tmpl[] = "/tmp/metrics_uploader_test.XXXXXX";
    // mkdtemp fills in the template in place and returns it, so each test gets its own directory.
    persist_ = mkdtemp(tmpl);
    // The uploader does not create this directory; without it the write fails at the temporary
    // file.
    fs::create_directories(persist_ + "/runtime");
    // Cleared so that a value from the developer's shell cannot switch the daily reports off.
    cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", std::nullopt);
    cloudfake::SetEnv(zdxcli::kTestBaseURLEnv, analytics_.URL());
    cfg_.OrgID = "org-1";
    cfg_.AgentID = "agent-7";
    cfg_.ZDXAgentUUID = "zdx-uuid";
    cfg_.EnvironmentType = "production";
    cfg_.VersaEnabled = true;
    cfg_.PXMV2Enabled = true;
    cfg_.RuntimeDir = "runtime";
    instrm_ = NewInstrm("");
  }
  ~UploaderTest() override {
    // Must come first: a pass still running reads the clock through this fixture and writes under
    // persist_, which is deleted below.
    EXPECT_TRUE(cloudupload::WaitForPassesToEnd(15s));
    cloudfake::SetEnv(zdxcli::kTestBaseURLEnv, std::nullopt);
    cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", std::nullopt);
    fs::remove_all(persist_);
  }

  std::shared_ptr<i15n::I15N> NewInstrm(const std::string& restore_from) {
    return i15n::New("zoq_agent", mlog::NewTestLogger(sink_), "production", restore_from, HelpMap());
  }
  // One attempt by default, so a failing service costs a test no retry waits.
  std::shared_ptr<StandardUploader> Make(int64_t attempts = 1, mtime::Duration delay = mtime::Duration(1ms)) {
    UploaderConfig u;
    u.Instrm = instrm_;
    u.AgentCfg = std::make_shared<config::RunningConfig>(cfg_);
    u.ServiceClient = ServiceClient(attempts, delay);
    u.PersistPath = persist_;
    u.UpdateConfig = UpdateConfig();
    // Reads the fixture's clock at each call, so At takes effect on an uploader that already
    // exists.
    u.Now = [this] { return mtime::Time::FromUnix(0, clock_.load()); };
    return NewStandardUploader(std::move(u));
  }
  // Nothing is ever sent to this queue, so Run returns when the pass is over and the checks that
  // follow see its results.
  static void Pass(StandardUploader& u) { ASSERT_TRUE(u.Run(herdly::SignalReceiver(herdly::NewSignalQueue(1)))); }
  // The uploader under its repeater, whose first pass meets a busy service
  // (it has taken its scrape) and waits 2 s before its retry; SIGINT comes
  // during that wait and Run is expected to end within `limit`.
  std::shared_ptr<herdly::Worker> StoppedDuringARetryWait(std::chrono::milliseconds limit) {
    service_.SetDefault({503, "busy"});
    // The first pass starts after about 1 ms and the next is an hour off, so exactly one pass is
    // under way when the signal comes. Two attempts let that pass retry once, after 2 s.
    auto repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(1ms), mtime::Duration(1h),
                                                             Make(2, mtime::Duration(2s)));
    EXPECT_TRUE(repeater->Init());
    auto queue = herdly::NewSignalQueue(1);
    auto run = std::async(std::launch::async, [&] { return repeater->Run(herdly::SignalReceiver(queue)); });
    EXPECT_TRUE(service_.WaitForRequests(1, 5s));
    // The request has arrived, but its 503 still has to travel back; the short sleep lets the
    // client enter its retry wait before the signal.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGINT), 1s));
    EXPECT_EQ(run.wait_for(limit), std::future_status::ready);
    EXPECT_TRUE(run.get());
    return repeater;
  }
  // Takes an offset from kT0, not from the present setting, so the calls in a test read as one
  // timeline.
  void At(int64_t ns_after_t0) { clock_.store(kT0 + ns_after_t0); }
  double Gauge(std::string_view c, std::string_view n) { return instrm_->Gauge(c, n)->Read(); }
  std::string MetricsFile() const { return persist_ + "/runtime/orvane-spedra.metrics"; }

  cloudfake::FakeService analytics_;
  std::string persist_;
  config::Config cfg_;
  std::shared_ptr<i15n::I15N> instrm_;
  // Atomic because a pass may read it on another thread while the test sets it.
  std::atomic<int64_t> clock_{kT0};
};

// Expected gauges: 250 of 1000 bytes give 25 percent, and 1000 bytes at 500 B/s (1000 bytes in 2
// s) give 2 seconds.
TEST_F(UploaderTest, UploadsTheFilteredScrapeAndPersistsTheWholeOne) {
  instrm_->Counter("downstream", "bytes_out")->Add(1000);
  instrm_->Counter("downstream", "cached_bytes_out")->Add(250);
  instrm_->Throughput("downstream", "bytes_out_persec")->Add(1000, 2 * kSecond);
  auto u = Make();
  ASSERT_TRUE(u->Init());
  Pass(*u);

  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/v1/orgs/org-1/spedras/agent-7/metrics");
  EXPECT_EQ(got[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer good");
  const std::string& body = got[0].body;
  EXPECT_THAT(body, Not(HasSubstr("# HELP")));
  // Two newlines in a row would mean that an empty line got through the filter.
  EXPECT_THAT(body, Not(HasSubstr("\n\n")));
  EXPECT_NE(body.back(), '\n');
  EXPECT_THAT(body, HasSubstr("# TYPE zoq_agent_download_efficiency gauge\nzoq_agent_download_efficiency 25\n"));
  EXPECT_THAT(body, HasSubstr("\nzoq_agent_download_seconds 2\n"));

  // The file: header, one line per meter, an empty line, the whole scrape.
  const std::string file = ReadFile(MetricsFile());
  ASSERT_THAT(file, StartsWith("# persisted throughput\n"));
  // The first empty line divides the file into the meter lines and the scrape.
  const size_t blank = file.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  std::set<std::string> meters;
  // The header is 23 bytes with its newline. The slice starts behind it and takes one byte past
  // blank, which keeps the newline of the last meter line.
  std::istringstream lines(file.substr(23, blank + 1 - 23));
  for (std::string l; std::getline(lines, l);) meters.insert(l);
  // Compared as a set, so the test does not depend on the order in which the meters are listed.
  // Meters without traffic are written too, with zeros.
  EXPECT_EQ(meters, (std::set<std::string>{"zoq_agent downstream bytes_out_persec 1000 2000000000",
                                           "zoq_agent downstream cached_bytes_out_persec 0 0",
                                           "zoq_agent upstream bytes_in_persec 0 0"}));
  const std::string exposition = file.substr(blank + 2);
  EXPECT_THAT(exposition, HasSubstr("# HELP zoq_agent_download_efficiency "));
  // Equality holds only if both came from the same scrape; a second scrape for the file could
  // differ.
  EXPECT_EQ(FilterScrape(exposition).text, body) << "the upload is the persisted scrape, filtered";
  for (const auto& e : fs::directory_iterator(persist_ + "/runtime")) {
    EXPECT_EQ(e.path().filename(), "orvane-spedra.metrics") << "no temporary file left behind";
  }
}

// Each step gives growth, not totals, and the meters stay the same throughout, so a figure that
// used totals would fail at the second step, where nothing is added.
TEST_F(UploaderTest, EfficiencyGaugesCoverTheTimeSinceThePreviousPass) {
  auto u = Make();
  ASSERT_TRUE(u->Init());
  struct Step {
    double down, cached;               // counter growth
    uint64_t down_bytes, down_ns;      // downstream bytes_out_persec
    uint64_t cached_bytes, cached_ns;  // downstream cached_bytes_out_persec
    uint64_t up_bytes, up_ns;          // upstream bytes_in_persec
    double efficiency, seconds, saved;
  } steps[] = {
      // 400 of 1000 bytes from the cache at 400 B/s; the upstream runs at
      // 100 B/s: 400/100 - 400/400 = 3 s saved.
      {1000, 400, 1000, 2 * kSecond, 400, kSecond, 100, kSecond, 40, 2, 3},
      // no traffic since: every figure 0
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // more cached than sent (counters out of step): at most 100; upstream
      // traffic without cached traffic saves nothing
      {100, 200, 100, kSecond, 0, 0, 50, kSecond, 100, 1, 0},
      // a cache slower than the upstream saves nothing either
      {100, 100, 100, kSecond, 100, 10 * kSecond, 1000, kSecond, 100, 1, 0},
  };
  // Third step: 200 of 100 bytes is held to 100, and a cached rate of 0 leaves saved at 0. Fourth:
  // 100/1000 - 100/10 = -9.9 seconds, which becomes 0.
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    instrm_->Counter("downstream", "bytes_out")->Add(s.down);
    instrm_->Counter("downstream", "cached_bytes_out")->Add(s.cached);
    instrm_->Throughput("downstream", "bytes_out_persec")->Add(s.down_bytes, s.down_ns);
    instrm_->Throughput("downstream", "cached_bytes_out_persec")->Add(s.cached_bytes, s.cached_ns);
    instrm_->Throughput("upstream", "bytes_in_persec")->Add(s.up_bytes, s.up_ns);
    Pass(*u);
    EXPECT_DOUBLE_EQ(Gauge("download", "efficiency"), s.efficiency) << i;
    EXPECT_DOUBLE_EQ(Gauge("download", "seconds"), s.seconds) << i;
    EXPECT_DOUBLE_EQ(Gauge("download", "saved_seconds"), s.saved) << i;
  }
}

// Follows one agent through a first report, a restart from its own file and a second report,
// checking that the schedule and the baselines survive.
TEST_F(UploaderTest, DailyFiguresAcrossTwoDaysAndARestart) {
  cfg_.ZDXOptIn = true;
  At(0);
  auto u = Make();
  ASSERT_TRUE(u->Init());  // a fresh agent: due 24 hours from now
  instrm_->Counter("downstream", "cached_bytes_out")->Add(300 * kMiB);
  instrm_->Counter("downstream", "bytes_out")->Add(600 * kMiB);
  instrm_->Throughput("upstream", "bytes_in_persec")->Add(1000, kSecond);                      // 1000 B/s
  instrm_->Throughput("downstream", "cached_bytes_out_persec")->Add(5'000'000, 10 * kSecond);  // 500000 B/s
  instrm_->Counter("http", "cache_hits")->Add(10);
  instrm_->Counter("http", "cache_misses")->Add(4);
  instrm_->Counter("protobuf", "cache_hits")->Add(7);
  instrm_->Counter("protobuf", "cache_misses")->Add(1);

  At(1 * kHour);
  Pass(*u);
  // Exactly 24 hours after Init is still too early, as the due time has to be passed; one second
  // more sends both events.
  At(24 * kHour);
  Pass(*u);
  EXPECT_EQ(analytics_.RequestCount(), 0u) << "not due before 24 hours have passed";
  // Still 0, which shows that the early passes returned before touching any daily state.
  EXPECT_EQ(Gauge("zdx", "last_zdx_metric_ts"), 0);

  At(24 * kHour + kSecond);
  Pass(*u);
  ASSERT_EQ(analytics_.RequestCount(), 2u);
  const int64_t day1 = (kT0 + 24 * kHour + kSecond) / kSecond;
  EXPECT_EQ(Gauge("zdx", "last_zdx_metric_ts"), day1);
  EXPECT_EQ(Gauge("zdx", "bandwidth_saved_24h"), 300);
  // The baseline holds the total in bytes, while the reported figure above it is in MiB.
  EXPECT_EQ(Gauge("zdx", "last_downstream_cached_bytes_value"), 300 * kMiB);
  // 5,000,000 bytes at 1000 B/s upstream less the same at 500000 B/s.
  EXPECT_EQ(Gauge("zdx", "time_saved_24h"), 5000 - 10);
  EXPECT_EQ(Gauge("zdx", "last_time_saved_value"), 4990);
  EXPECT_EQ(Gauge("zdx", "versa_cache_hits_24h"), 10);
  EXPECT_EQ(Gauge("zdx", "versa_cache_misses_24h"), 4);
  EXPECT_EQ(Gauge("zdx", "pxmv2_cache_hits_24h"), 7);
  EXPECT_EQ(Gauge("zdx", "pxmv2_cache_misses_24h"), 1);
  // The uploader does not set this gauge, so it keeps its initial value.
  EXPECT_EQ(Gauge("zdx", "num_editors_24h"), 0);
  auto events = analytics_.Requests();
  auto metrics_event = EventLine(events[0].body);
  EXPECT_EQ(metrics_event["type"], "cloud.spedra.agentMetrics.v1");
  EXPECT_EQ(metrics_event["msg"]["bandwidth_saved"], 300);
  EXPECT_EQ(metrics_event["msg"]["time_saved"], 4990);
  EXPECT_EQ(metrics_event["msg"]["cache_type"], "versa");
  // The two identifiers cross over: "uuid" carries AgentID and "agent_id" carries ZDXAgentUUID.
  EXPECT_EQ(metrics_event["msg"]["uuid"], "agent-7");
  EXPECT_EQ(metrics_event["msg"]["agent_id"], "zdx-uuid");
  auto cache_event = EventLine(events[1].body);
  EXPECT_EQ(cache_event["type"], "cloud.spedra.cacheMetrics.v1");
  // The array order matters to this comparison; the uploader adds pxmv2 ahead of versa.
  EXPECT_EQ(cache_event["msg"]["cache_types"], nlohmann::json::parse(R"(["pxmv2","versa"])"));
  EXPECT_EQ(cache_event["msg"]["versa_hits"], 10);
  EXPECT_EQ(cache_event["msg"]["pxmv2_misses"], 1);
  // The fake service listens on this host, so the address found for reaching it is the loopback
  // one.
  EXPECT_EQ(events[0].Header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(LogLines("Posted Agent Metrics to ZDX.").size(), 1u);
  EXPECT_EQ(LogLines("Posted Cache Metrics to ZDX.").size(), 1u);

  // The second report is due after 48 hours and 1 second, so this pass sends nothing but does
  // rewrite the file that the restart reads.
  At(30 * kHour);
  Pass(*u);
  EXPECT_EQ(analytics_.RequestCount(), 2u);

  // A restart 25 hours in: the values come back from the persisted file,
  // and the next report is due 24 hours after the last one.
  instrm_ = NewInstrm(MetricsFile());
  EXPECT_EQ(Gauge("zdx", "last_zdx_metric_ts"), day1);
  EXPECT_EQ(Gauge("zdx", "last_time_saved_value"), 4990);
  EXPECT_EQ(instrm_->Counter("http", "cache_hits")->Read(), 10);
  At(31 * kHour);
  auto restarted = Make();
  ASSERT_TRUE(restarted->Init());
  // Restoring sets the rolling baselines: the first pass covers only the
  // traffic since the start, not the restored totals.
  instrm_->Counter("downstream", "bytes_out")->Add(100);
  // 25 of 100 new bytes give 25 percent. Had the restored totals counted, the share would be close
  // to 50, from 300 of 600 MiB.
  instrm_->Counter("downstream", "cached_bytes_out")->Add(25);
  At(32 * kHour);
  Pass(*restarted);
  EXPECT_DOUBLE_EQ(Gauge("download", "efficiency"), 25);
  // Exactly 24 hours after the first report, so again not yet due; the pass one second later is.
  At(48 * kHour + kSecond);
  Pass(*restarted);
  EXPECT_EQ(analytics_.RequestCount(), 2u) << "due at the last report plus 24 hours, not 24 hours after the restart";
  // With the 25 bytes added earlier the total grows by 100 MiB and 30 bytes, which rounds down to
  // 100.
  instrm_->Counter("downstream", "cached_bytes_out")->Add(100 * kMiB + 5);
  instrm_->Counter("http", "cache_hits")->Add(5);
  At(48 * kHour + 2 * kSecond);
  Pass(*restarted);
  ASSERT_EQ(analytics_.RequestCount(), 4u);
  EXPECT_EQ(Gauge("zdx", "bandwidth_saved_24h"), 100);
  // The counter went from the restored 10 to 15. The misses stayed at 4, so their figure is 0.
  EXPECT_EQ(Gauge("zdx", "versa_cache_hits_24h"), 5);
  EXPECT_EQ(Gauge("zdx", "versa_cache_misses_24h"), 0);
  // The meters behind the time saved were restored and did not move, so the calculation gives 4990
  // again, and 4990 - 4990 is 0.
  EXPECT_EQ(Gauge("zdx", "time_saved_24h"), 0) << "no more bytes saved than at the last report";
  EXPECT_EQ(Gauge("zdx", "last_zdx_metric_ts"), (kT0 + 48 * kHour + 2 * kSecond) / kSecond);
}

TEST_F(UploaderTest, DailyFigureEdgeCases) {
  // "unittest" works the figures out and logs the senders' test output.
  cfg_.ZDXOptIn = true;
  // Mixed case on purpose: the uploader lowers the name before comparing it.
  cfg_.EnvironmentType = "UnitTest";
  struct Case {
    const char* name;
    double cached_total, last_cached;
    uint64_t up_bytes, up_ns, cached_bytes, cached_ns;
    double last_time_saved;
    double bandwidth, last_cached_after, time_saved, last_time_saved_after;
  } cases[] = {
      {"counters reset since the last report", 500 * kMiB, 900 * kMiB, 1000, kSecond, 0, 0, 7, 0, 500 * kMiB, 0, 0},
      {"less than a MiB is 0", 1.5 * kMiB, kMiB, 0, 0, 0, 0, 0, 0, 1.5 * kMiB, 0, 0},
      {"upstream slower than 1 B/s keeps the last time saved", 0, 0, 1, 2 * kSecond, 10, kSecond, 42, 0, 0, 0, 42},
      {"cached rate below 1 B/s counts as no cache time", 0, 0, 1000, kSecond, 5'000'000, 10'000'000 * kSecond, 0, 0, 0,
       5000, 5000},
      {"less saved than last time", 0, 0, 1000, kSecond, 1000, kSecond, 50, 0, 0, 0, 0},
  };
  // A new registry for each case keeps totals from adding up, and the cleared sink makes the log
  // counts below belong to one case alone.
  for (const Case& c : cases) {
    instrm_ = NewInstrm("");
    sink_->Clear();
    instrm_->Counter("downstream", "cached_bytes_out")->Add(c.cached_total);
    // Setting the two "last" gauges by hand stands in for an earlier report, without running one.
    instrm_->Gauge("zdx", "last_downstream_cached_bytes_value")->Set(c.last_cached);
    instrm_->Gauge("zdx", "last_time_saved_value")->Set(c.last_time_saved);
    instrm_->Throughput("upstream", "bytes_in_persec")->Add(c.up_bytes, c.up_ns);
    instrm_->Throughput("downstream", "cached_bytes_out_persec")->Add(c.cached_bytes, c.cached_ns);
    At(0);
    auto u = Make();
    ASSERT_TRUE(u->Init());
    // One nanosecond past the due time is enough, since the comparison is made on the full clock
    // value.
    At(24 * kHour + 1);
    Pass(*u);
    EXPECT_EQ(Gauge("zdx", "bandwidth_saved_24h"), c.bandwidth) << c.name;
    EXPECT_EQ(Gauge("zdx", "last_downstream_cached_bytes_value"), c.last_cached_after) << c.name;
    EXPECT_EQ(Gauge("zdx", "time_saved_24h"), c.time_saved) << c.name;
    // The upstream case runs at 0.5 B/s, which truncates to 0, so 42 is kept. With a cached rate
    // of 0.5 B/s the subtraction falls away, leaving 5,000,000 / 1000 = 5000.
    EXPECT_EQ(Gauge("zdx", "last_time_saved_value"), c.last_time_saved_after) << c.name;
    auto metrics_failed = LogLines("Failed to Post Agent Metics to ZDX.");
    auto cache_failed = LogLines("Failed to Post Cache Metrics to ZDX.");
    ASSERT_EQ(metrics_failed.size(), 1u) << c.name;
    ASSERT_EQ(cache_failed.size(), 1u) << c.name;
    // The sender hands its output back as an error, so a complete run shows up as one failure line
    // per event.
    EXPECT_THAT(metrics_failed[0]["error"].get<std::string>(), StartsWith("UNIT TEST OUTPUT:\n{\"common\":"));
  }
  // Counted over all the cases: none of them reached the analytics service.
  EXPECT_EQ(analytics_.RequestCount(), 0u);
}

// Covers the conditions that skip the daily report and the one that skips the upload; in each case
// the efficiency gauges and the file must still be produced.
TEST_F(UploaderTest, SwitchesThatLeaveTheFiguresAlone) {
  struct Case {
    const char* name;
    bool opt_in;
    const char* disable;
    bool versa;
    size_t uploads;
  } cases[] = {
      {"opted out", false, nullptr, true, 1},
      {"disabled in production", true, "true", true, 1},
      {"Versa off: no upload, the file all the same", false, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    service_.Clear();
    // Removed so that the existence check at the end proves this case's own write and not an
    // earlier one.
    fs::remove(MetricsFile());
    instrm_ = NewInstrm("");
    cfg_.ZDXOptIn = c.opt_in;
    cfg_.VersaEnabled = c.versa;
    if (c.disable) {
      cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", c.disable);
    } else {
      cloudfake::SetEnv("SPEDRA_ZDX_DISABLE", std::nullopt);
    }
    instrm_->Counter("downstream", "bytes_out")->Add(10);
    instrm_->Counter("downstream", "cached_bytes_out")->Add(10);
    At(0);
    auto u = Make();
    ASSERT_TRUE(u->Init());
    // An hour past the due time, so only the switch under test can be holding the report back.
    At(25 * kHour);
    Pass(*u);
    EXPECT_EQ(analytics_.RequestCount(), 0u) << c.name;
    EXPECT_EQ(Gauge("zdx", "last_zdx_metric_ts"), 0) << c.name;
    // The baseline is untouched although 10 cached bytes were counted, so a report after opting in
    // later would include them.
    EXPECT_EQ(Gauge("zdx", "last_downstream_cached_bytes_value"), 0) << c.name;
    EXPECT_EQ(Gauge("download", "efficiency"), 100) << c.name;
    EXPECT_EQ(service_.RequestCount(), c.uploads) << c.name;
    EXPECT_TRUE(fs::exists(MetricsFile())) << c.name;
  }
}

// Five attempts are allowed, so a single request per pass shows that the answer itself ended the
// trying.
TEST_F(UploaderTest, Answer401StartsOneUpdatePerPassAndThePassGoesOn) {
  service_.RequireAuthorization("Bearer good");
  SetAuthorization("Bearer stale");
  auto u = Make(5);
  ASSERT_TRUE(u->Init());
  for (int pass = 1; pass <= 2; ++pass) {
    Pass(*u);
    (void)WaitForUpdates(pass);
    // The exact count rules out a second update from the same pass.
    EXPECT_EQ(Updates(), pass);
  }
  EXPECT_EQ(service_.RequestCount(), 2u) << "one try per pass: a 401 is not retried";
  EXPECT_EQ(LogLines("uploader.serviceClient.Attempt error; 401, so calling updateConfig").size(), 2u);
  EXPECT_TRUE(fs::exists(MetricsFile())) << "the file is written after a failed upload";
}

// The missing directory makes the write fail at its first step, creating the temporary file.
TEST_F(UploaderTest, PersistFailuresAreWarnings) {
  cfg_.RuntimeDir = "no-such-dir";
  auto u = Make();
  ASSERT_TRUE(u->Init());
  Pass(*u);
  auto warned = LogLines("could not persist metrics, TempFile error");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  // This field comes from the logger that NewStandardUploader derives, so the warning can be
  // traced to this worker.
  EXPECT_EQ(warned[0]["component"], "metrics_uploader");
  // The upload comes before the write in a pass and is not affected by its failure.
  EXPECT_EQ(service_.RequestCount(), 1u);
}

// The one-second limit is shorter than the 2 s retry wait, so Run can meet it only by not waiting
// for the pass.
TEST_F(UploaderTest, StopDuringARetryWaitEndsWithinASecond) {
  (void)StoppedDuringARetryWait(1s);
  ASSERT_TRUE(cloudupload::WaitForPassesToEnd(10s));
  // The first request was answered 503; the second is the retry that the abandoned pass still
  // made.
  EXPECT_EQ(service_.RequestCount(), 2u);
  EXPECT_TRUE(fs::exists(MetricsFile())) << "the pass finished on its own";
}

// Order of events: the pass takes its scrape, the signal ends Run, new traffic arrives, Cleanup
// writes the file, and only then does the old pass reach its own write, which must be dropped.
TEST_F(UploaderTest, TheStopWritesTheFileAndAPassCutShortDoesNotReplaceIt) {
  auto repeater = StoppedDuringARetryWait(5s);

  // Served after the last pass's scrape.
  instrm_->Throughput("downstream", "bytes_out_persec")->Add(777, kSecond);
  // Added after the pass's scrape, so these 777 bytes tell the two possible file contents apart.
  instrm_->Counter("downstream", "bytes_out")->Add(777);
  const size_t requests = service_.RequestCount();
  // Called while the pass is still in its retry wait; the write at the stop does not wait for it.
  ASSERT_TRUE(repeater->Cleanup());
  EXPECT_EQ(service_.RequestCount(), requests) << "the stop uploads nothing";
  const std::string at_stop = ReadFile(MetricsFile());
  EXPECT_THAT(at_stop, HasSubstr("\nzoq_agent downstream bytes_out_persec 777 1000000000\n"));
  EXPECT_THAT(at_stop, HasSubstr("\nzoq_agent_downstream_bytes_out 777\n"));

  ASSERT_TRUE(cloudupload::WaitForPassesToEnd(10s));
  EXPECT_EQ(service_.RequestCount(), 2u) << "the pass cut short went on";
  // Compared byte for byte after the pass has ended, so any late write with the older totals would
  // show.
  EXPECT_EQ(ReadFile(MetricsFile()), at_stop) << "and left the file to the stop";
  for (const auto& e : fs::directory_iterator(persist_ + "/runtime")) {
    EXPECT_EQ(e.path().filename(), "orvane-spedra.metrics") << "no temporary file left behind";
  }
  // What the next start reads back.
  auto restored = NewInstrm(MetricsFile());
  // Restoring from the file proves that it is readable as well as current, for both the meter
  // lines and the scrape.
  EXPECT_EQ(restored->Throughput("downstream", "bytes_out_persec")->Read().count, 777u);
  EXPECT_EQ(restored->Counter("downstream", "bytes_out")->Read(), 777);
}

// Only lower bounds are checked, at nine tenths of the nominal 150 ms and 300 ms, so jitter and a
// slow machine do not fail the test.
TEST_F(UploaderTest, RepeaterRunsAfterAJitteredDelayThenEveryPeriod) {
  auto u = Make();
  auto queue = herdly::NewSignalQueue(1);
  auto repeater = herdly::workerwrappers::NewFuzzyRepeater(mtime::Duration(150ms), mtime::Duration(300ms), u);
  ASSERT_TRUE(repeater->Init());
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return repeater->Run(herdly::SignalReceiver(queue)); });
  // Three requests give the first delay and two full periods to measure.
  ASSERT_TRUE(service_.WaitForRequests(3, 10s));
  ASSERT_TRUE(queue->SendFor(herdly::NewDefaultSignal(SIGTERM), 1s));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto got = service_.Requests();
  EXPECT_GE(got[0].at - start, 135ms);
  EXPECT_GE(got[1].at - got[0].at, 270ms);
  EXPECT_GE(got[2].at - got[1].at, 270ms);
}

// An empty component becomes "zdx", "daily" gets "zdx_" in front, and "my_zdx" stays as it is.
TEST(ZDXMetricsTest, ComponentNames) {
  auto instrm = i15n::New("zoq_agent", mlog::Logger::Nop(), "production", "", {});
  NewZDXMetrics(*instrm, "").BandwidthSaved24h->Set(1);
  NewZDXMetrics(*instrm, "daily").BandwidthSaved24h->Set(2);
  NewZDXMetrics(*instrm, "my_zdx").BandwidthSaved24h->Set(3);
  // Reads the 1 that was set through the empty component, so both spellings lead to one gauge.
  EXPECT_EQ(NewZDXMetrics(*instrm, "zdx").BandwidthSaved24h->Read(), 1) << "get-or-create: the same gauges";
  const std::string text = i15n::ScrapeMetrics(*instrm->MetricsHTTPHandler()).body;
  EXPECT_THAT(text, HasSubstr("\nzoq_agent_zdx_bandwidth_saved_24h 1\n"));
  EXPECT_THAT(text, HasSubstr("\nzoq_agent_zdx_daily_bandwidth_saved_24h 2\n"));
  EXPECT_THAT(text, HasSubstr("\nzoq_agent_my_zdx_bandwidth_saved_24h 3\n"));
}

}  // namespace
}  // namespace spedra::metrics
