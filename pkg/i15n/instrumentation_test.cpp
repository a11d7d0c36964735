/*
 * Drives the instrumentation handle from the outside: a test builds a fresh handle with New,
 * updates metrics through it, and checks either the objects' own reads or the text of an in-memory
 * scrape. Served closes that loop by parsing the scraped text back into families keyed by exported
 * name, so registry, handler and text format are checked together. RegisterCatalogue fills a
 * handle with the whole metrics catalogue for the tests that look at the full exposition. The
 * process figures are read from a made-up directory tree instead, and promtool, where installed,
 * gives a second opinion on the format. A CapturedLog stands behind the handles, so tests can
 * count the errors that a refused metric leaves.
 */
#include "pkg/i15n/instrumentation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/metrics/help_map.h"
#include "pkg/i15n/metrics_handler.h"
#include "pkg/i15n/test_util.h"
#include "pkg/i15n/text_format.h"

namespace spedra::i15n {
namespace {

using testing::CapturedLog;

// The empty default path makes New restore nothing, so metrics start from zero and no test sees
// values from another.
std::shared_ptr<I15N> Fresh(const CapturedLog& log, const std::string& path = "") {
  return New("zoq_agent", log.logger, "test", path, metrics::HelpMap());
}

// Scrapes once and indexes the result by family name. A parse failure is reported and gives an
// empty map. The call is itself a scrape, so it also moves the handler's own request figures.
std::map<std::string, MetricFamily> Served(I15N& i) {
  Scrape s = ScrapeMetrics(*i.MetricsHTTPHandler());
  EXPECT_EQ(s.status, 200);
  auto parsed = ParseText(s.body);
  EXPECT_TRUE(parsed) << parsed.error().Message();
  std::map<std::string, MetricFamily> out;
  if (parsed) {
    for (auto& f : *parsed) out[f.name] = f;
  }
  return out;
}

// An empty part must not leave a doubled, leading or trailing underscore, wherever in the name it
// stands.
TEST(InstrumentationTest, ExportedNames) {
  EXPECT_EQ(ExportedName("zoq_agent", "cache", "hits"), "zoq_agent_cache_hits");
  EXPECT_EQ(ExportedName("zoq_agent", "", "info"), "zoq_agent_info");
  EXPECT_EQ(ExportedName("zoq_agent", "sys_load", "15"), "zoq_agent_sys_load_15");
  EXPECT_EQ(ExportedName("", "a", ""), "a");
}

TEST(InstrumentationTest, GetOrCreateReturnsTheSameObjects) {
  CapturedLog log;
  auto i = Fresh(log);
  EXPECT_EQ(i->Counter("cache", "hits"), i->Counter("cache", "hits"));
  EXPECT_EQ(i->Gauge("cache", "bytes_stored"), i->Gauge("cache", "bytes_stored"));
  // The second call passes different label names and still gets the first family, since only
  // component and name identify it.
  EXPECT_EQ(i->Counters("in", "requests", {"code", "method"}), i->Counters("in", "requests", {"other"}));
  auto t = i->Throughput("downstream", "bytes_out_persec");
  EXPECT_EQ(t, i->Throughput("downstream", "bytes_out_persec"));
  // 1000 bytes in 2 seconds of busy time is 500 bytes per second, which must show up in the gauge
  // registered under the same pair.
  t->Add(1000, 2000000000);
  EXPECT_EQ(i->Gauge("downstream", "bytes_out_persec")->Read(), 500);
  EXPECT_EQ(i->Namespace(), "zoq_agent");
  EXPECT_EQ(i->EnvironmentType(), "test");
  EXPECT_TRUE(log.Lines("error").empty());
}

TEST(InstrumentationTest, RollingReads) {
  CapturedLog log;
  auto i = Fresh(log);
  auto c = i->Counter("tap", "successes");
  c->Add(2);
  c->Add(-5);  // ignored: counters only grow
  EXPECT_EQ(c->RollingRead(), 2);
  c->Add(3);
  EXPECT_EQ(c->RollingRead(), 3);
  EXPECT_EQ(c->RollingRead(), 0);
  // Read gives the running total, 2 + 3, and is not affected by the rolling reads before it.
  EXPECT_EQ(c->Read(), 5);

  auto g = i->Gauge("zdx", "num_editors_24h");
  g->Set(10);
  EXPECT_EQ(g->RollingRead(), 10);
  // Unlike a counter, a gauge may fall: from the baseline of 10 to 6 the rolling read is -4.
  g->Add(-4);
  EXPECT_EQ(g->RollingRead(), -4);
  EXPECT_EQ(g->Read(), 6);

  auto fam = i->Counters("out", "requests", {"code", "method"});
  auto a = fam->Counter({{"code", "200"}, {"method", "GET"}});
  // The same labels in another order must lead to the same underlying value, while the two
  // returned objects keep separate rolling baselines. That is why both can report the full growth
  // of 4 below.
  auto b = fam->Counter({{"method", "GET"}, {"code", "200"}});
  a->Add(4);
  EXPECT_EQ(b->Read(), 4);
  EXPECT_EQ(b->RollingRead(), 4);  // its own baseline
  EXPECT_EQ(a->RollingRead(), 4);
}

TEST(InstrumentationTest, ThroughputEdgeCases) {
  CapturedLog log;
  auto i = Fresh(log);
  auto t = i->Throughput("upstream", "bytes_in_persec");
  EXPECT_EQ(t->Component(), "upstream");
  EXPECT_EQ(t->Name(), "bytes_in_persec");
  // With no bytes and no time the rate must come out as 0, not as the result of a division by
  // zero.
  t->Add(0, 0);
  EXPECT_EQ(t->Read(), (ThroughputReading{0, 0, 0}));
  // These 300 bytes are kept although no rate can be worked out yet; they count towards the 1000
  // bytes over 2 seconds, hence 500, after the next Add.
  t->Add(300, 0);
  EXPECT_EQ(t->Read().rate, 0);  // no busy time yet
  t->Add(700, 2000000000);
  EXPECT_EQ(t->Read(), (ThroughputReading{1000, 2000000000, 500}));
  EXPECT_EQ(t->RollingRead(), (ThroughputReading{1000, 2000000000, 500}));
  EXPECT_EQ(t->RollingRead(), (ThroughputReading{0, 0, 0}));
  t->Add(100, 1000000000);
  // The rolling rate covers only the last interval, 100 bytes in 1 second, while Read covers
  // everything: 1100 bytes in 3 seconds.
  EXPECT_EQ(t->RollingRead(), (ThroughputReading{100, 1000000000, 100}));
  EXPECT_EQ(t->Read().rate, 1100 / 3.0);
  auto all = i->Throughputs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], t);
}

TEST(InstrumentationTest, MismatchesNeverTakeTheProcessDown) {
  CapturedLog log;
  auto i = Fresh(log);
  // A family asked for with other label names gets the first family; a
  // counter with labels that do not fit counts into nothing, said once.
  auto fam = i->Counters("proxied", "requests", {"code", "method"});
  // Too few labels here and too many two lines down are both mismatches, yet together they may log
  // only one error.
  auto bad = fam->Counter({{"code", "200"}});
  bad->Add(1);
  fam->Counter({{"code", "200"}, {"method", "GET"}, {"extra", "x"}})->Add(1);
  // The detached counter still keeps its own value, so a caller can use it as usual; it is just
  // never served.
  EXPECT_EQ(bad->Read(), 1);
  EXPECT_EQ(log.Lines("error").size(), 1u);

  // The same exported name as another kind: the later registration works
  // unexported and logs an error.
  auto c = i->Counter("cache", "misses");
  // Both kinds would be exported as zoq_agent_cache_misses. The counter came first and keeps the
  // name, as the scrape below confirms with type counter and value 2.
  auto g = i->Gauge("cache", "misses");
  g->Set(4);
  c->Add(2);
  EXPECT_EQ(g->Read(), 4);
  EXPECT_EQ(log.Lines("error").size(), 2u);
  // Invalid names are refused the same way.
  i->Counter("bad-component", "x")->Add(1);
  // The hyphen is not allowed in a metric name or in a label name, so these two calls add one
  // error each: 2 + 2 = 4.
  i->Counters("bad", "labels", {"a-b"});
  EXPECT_EQ(log.Lines("error").size(), 4u);
  auto served = Served(*i);
  EXPECT_EQ(served["zoq_agent_cache_misses"].type, MetricType::kCounter);
  EXPECT_EQ(served["zoq_agent_cache_misses"].samples[0].value, 2);
  EXPECT_FALSE(served.count("zoq_agent_proxied_requests"));  // no counter of it yet
}

// A name that the catalogue lacks is still registered and served; it only goes without a help
// text.
TEST(InstrumentationTest, UnknownMetricsHaveEmptyHelp) {
  CapturedLog log;
  auto i = Fresh(log);
  i->Gauge("sys_net", "eth0_bytes_in")->Set(1);
  i->Counter("cache", "nonesuch")->Add(1);
  auto served = Served(*i);
  EXPECT_EQ(served["zoq_agent_sys_net_eth0_bytes_in"].help, "");
  EXPECT_EQ(served["zoq_agent_cache_nonesuch"].help, "");
}

// Registers every catalogue entry under its kind.
void RegisterCatalogue(I15N& i) {
  // The values differ by kind so that a mix-up would show on reading back: a fraction for
  // counters, a negative fraction for gauges, and 1000 bytes in 4 seconds, that is 250, for rates.
  for (const metrics::Entry& e : metrics::Entries()) {
    switch (e.kind) {
      case metrics::Kind::kCounter:
        i.Counter(e.component, e.name)->Add(1.5);
        break;
      case metrics::Kind::kGauge:
        i.Gauge(e.component, e.name)->Set(-2.25);
        break;
      case metrics::Kind::kRate:
        i.Throughput(e.component, e.name)->Add(1000, 4000000000);
        break;
      case metrics::Kind::kFamily: {
        Labels labels;
        // The quote and the backslash in the value have to be escaped in the text format, so the
        // round trip also proves that escaping and parsing fit together.
        for (const std::string& l : e.label_names) labels[l] = l == "code" ? "200" : "v\"1\\";
        i.Counters(e.component, e.name, e.label_names)->Counter(labels)->Add(7);
        break;
      }
    }
  }
}

// Full round trip of the catalogue: what RegisterCatalogue put in must come back from the served
// text with the same help, type, value and labels. A catalogue entry added later is covered
// without a change here, as long as its kind is one of those handled in both switches.
TEST(InstrumentationTest, EveryCatalogueMetricIsServedAndReadsBack) {
  CapturedLog log;
  auto i = Fresh(log);
  RegisterCatalogue(*i);
  EXPECT_TRUE(log.Lines("error").empty());
  auto served = Served(*i);
  for (const metrics::Entry& e : metrics::Entries()) {
    std::string name = ExportedName("zoq_agent", e.component, e.name);
    // Checked before the lookup, because operator[] on the map would quietly create an empty
    // family for a missing name.
    ASSERT_TRUE(served.count(name)) << name;
    const MetricFamily& f = served[name];
    EXPECT_EQ(f.help, e.help) << name;
    ASSERT_EQ(f.samples.size(), 1u) << name;
    switch (e.kind) {
      case metrics::Kind::kCounter:
        EXPECT_EQ(f.type, MetricType::kCounter);
        EXPECT_EQ(f.samples[0].value, 1.5) << name;
        break;
      case metrics::Kind::kGauge:
        EXPECT_EQ(f.type, MetricType::kGauge);
        EXPECT_EQ(f.samples[0].value, -2.25) << name;
        break;
      case metrics::Kind::kRate:
        // The text format has no type for a rate, so a throughput meter is expected as a plain
        // gauge holding bytes per second.
        EXPECT_EQ(f.type, MetricType::kGauge);
        EXPECT_EQ(f.samples[0].value, 250) << name;
        break;
      case metrics::Kind::kFamily:
        EXPECT_EQ(f.type, MetricType::kCounter);
        EXPECT_EQ(f.samples[0].value, 7) << name;
        EXPECT_EQ(f.samples[0].labels.size(), e.label_names.size()) << name;
        // With two label names the method is expected second, after code, and with its quote and
        // backslash restored.
        if (e.label_names.size() == 2) {
          EXPECT_EQ(f.samples[0].labels[1], (LabelPair{"method", "v\"1\\"})) << name;
        }
        break;
    }
  }
  // The client's own figures are there too.
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_resident_memory_bytes",
        "process_start_time_seconds", "process_virtual_memory_bytes", "runtime_threads",
        "promhttp_metric_handler_requests_total", "promhttp_metric_handler_requests_in_flight"}) {
    EXPECT_TRUE(served.count(name)) << name;
  }
  EXPECT_GT(served["process_open_fds"].samples[0].value, 0);
  EXPECT_GE(served["runtime_threads"].samples[0].value, 1);
  // The scrape that produced this text was still being answered when the figure was gathered, so
  // it counts itself.
  EXPECT_EQ(served["promhttp_metric_handler_requests_in_flight"].samples[0].value, 1);
}

TEST(InstrumentationTest, FamiliesAreSortedAndScrapesCounted) {
  CapturedLog log;
  auto i = Fresh(log);
  RegisterCatalogue(*i);
  ScrapeMetrics(*i->MetricsHTTPHandler());
  Scrape s = ScrapeMetrics(*i->MetricsHTTPHandler());
  EXPECT_EQ(s.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(s.content_encoding, "");
  auto parsed = ParseText(s.body);
  ASSERT_TRUE(parsed);
  // Strictly smaller rather than smaller or equal, so a family that appears twice fails as well as
  // one out of order.
  for (size_t k = 1; k < parsed->size(); ++k) {
    EXPECT_LT((*parsed)[k - 1].name, (*parsed)[k].name);
  }
  // This is the third scrape on the handle. It sees a count of 2, for the two above.
  auto served = Served(*i);
  const auto& scrapes = served["promhttp_metric_handler_requests_total"];
  ASSERT_EQ(scrapes.samples.size(), 3u);
  EXPECT_EQ(scrapes.samples[0].labels[0].value, "200");
  EXPECT_EQ(scrapes.samples[0].value, 2);  // the scrape in progress is not counted yet
}

TEST(InstrumentationTest, GzipWhenAccepted) {
  CapturedLog log;
  auto i = Fresh(log);
  i->Counter("cache", "hits")->Add(42);
  // The accepted forms cover a lone gzip, one with a quality value after another coding, and one
  // with stray spaces around the comma.
  for (const char* accept : {"gzip", "deflate, gzip;q=0.9", " br ,gzip"}) {
    Scrape s = ScrapeMetrics(*i->MetricsHTTPHandler(), accept);
    EXPECT_EQ(s.content_encoding, "gzip") << accept;
    auto text = Gunzip(s.body);
    ASSERT_TRUE(text) << accept;
    // The newlines on both sides tie the match to a whole line, so a longer name or a value such
    // as 420 would not pass.
    EXPECT_NE(text->find("\nzoq_agent_cache_hits 42\n"), std::string::npos);
  }
  // A coding that merely begins with gzip must not count as gzip.
  for (const char* accept : {"deflate", "gzipx", "identity"}) {
    Scrape s = ScrapeMetrics(*i->MetricsHTTPHandler(), accept);
    EXPECT_EQ(s.content_encoding, "") << accept;
    EXPECT_NE(s.body.find("\nzoq_agent_cache_hits 42\n"), std::string::npos);
  }
}

// Feeds the collectors a small imitation of /proc, so that exact figures can be expected. The
// stream objects are temporaries: they close, and so flush, at the end of their statement, before
// the collectors read the files.
TEST(InstrumentationTest, ProcessFiguresFromAProcRoot) {
  auto dir = std::filesystem::temp_directory_path() / ("i15n_proc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "self" / "fd");
  for (int k = 0; k < 3; ++k) std::ofstream(dir / "self" / "fd" / std::to_string(k)) << "";
  // The process name holds a space and a closing parenthesis, so the fields after it can be found
  // only from the last parenthesis in the line. The later expectations come from here: CPU time
  // 250 + 150 = 400 ticks, start at tick 1000, 4096000 bytes of virtual memory and 50 resident
  // pages.
  std::ofstream(dir / "self" / "stat")
      << "42 (a b) c) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 1000 4096000 50 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  std::ofstream(dir / "stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  std::ofstream(dir / "self" / "limits")
      << "Limit                     Soft Limit           Hard Limit           Units     \n"
         "Max open files            1024                 4096                 files     \n"
         "Max address space         unlimited            unlimited            bytes     \n";
  std::ofstream(dir / "self" / "status") << "Name:\tx\nThreads:\t7\n";
  Registry r;
  ASSERT_TRUE(r.Register(NewProcessCollector(dir.string())));
  ASSERT_TRUE(r.Register(NewRuntimeCollector(dir.string())));
  std::map<std::string, double> got;
  for (const auto& f : r.Gather()) got[f.name] = f.samples[0].value;
  // Tick length and page size belong to the running machine, so the expectations are computed from
  // them. At 100 ticks per second the CPU time is 4 seconds and the start is 1700000010.
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_DOUBLE_EQ(got["process_cpu_seconds_total"], 400 / ticks);
  EXPECT_EQ(got["process_open_fds"], 3);
  EXPECT_EQ(got["process_max_fds"], 1024);
  EXPECT_EQ(got["process_virtual_memory_bytes"], 4096000);
  // The word unlimited in the limits file is reported as the largest 64-bit unsigned value.
  EXPECT_EQ(got["process_virtual_memory_max_bytes"], 18446744073709551615.0);
  EXPECT_EQ(got["process_resident_memory_bytes"], 50.0 * sysconf(_SC_PAGESIZE));
  EXPECT_DOUBLE_EQ(got["process_start_time_seconds"], 1700000000 + 1000 / ticks);
  EXPECT_EQ(got["runtime_threads"], 7);
  std::filesystem::remove_all(dir);

  // A root that does not exist must not stop the registration; the collector then simply yields no
  // families.
  Registry missing;
  ASSERT_TRUE(missing.Register(NewProcessCollector("/nonexistent-proc-root")));
  EXPECT_TRUE(missing.Gather().empty());
}

// promtool (Debian's prometheus package) is an independent reader of the
// format; its lint complaints about names the catalogue fixes are allowed.
TEST(InstrumentationTest, PromtoolAcceptsTheExposition) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (apt-get install prometheus); skipping the "
                    "independent check of the exposition";
  }
  CapturedLog log;
  auto i = Fresh(log);
  RegisterCatalogue(*i);
  // Adds a metric that has no help text, which promtool is expected to complain about; the exact
  // complaint is on the allowed list below.
  i->Gauge("sys_net", "eth0_bytes_in")->Set(1);
  Scrape s = ScrapeMetrics(*i->MetricsHTTPHandler());
  auto dir = std::filesystem::temp_directory_path();
  auto in = dir / ("i15n_promtool_in_" + std::to_string(::getpid()));
  auto out = dir / ("i15n_promtool_out_" + std::to_string(::getpid()));
  // The temporary stream closes here, so the whole body is on disk before promtool is started.
  std::ofstream(in, std::ios::binary) << s.body;
  std::string cmd = "promtool check metrics < " + in.string() + " > " + out.string() + " 2>&1";
  int rc = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  std::ifstream result(out);
  std::vector<std::string> problems;
  for (std::string line; std::getline(result, line);) {
    if (!line.empty()) problems.push_back(line);
  }
  // Both files go before the assertions, which may leave the test early. The output has already
  // been read into problems.
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  ASSERT_TRUE(WIFEXITED(rc));
  int status = WEXITSTATUS(rc);
  // Status 3 is accepted beside 0 because promtool ends that way on lint complaints, and those are
  // judged one by one below.
  ASSERT_TRUE(status == 0 || status == 3) << "promtool exit " << status;
  for (const std::string& p : problems) {
    // Both "_total" lints are about names the catalogue fixes.
    bool allowed = p.find("counter metrics should have \"_total\" suffix") != std::string::npos ||
                   p.find("non-counter metrics should not have \"_total\" suffix") != std::string::npos ||
                   p == "zoq_agent_sys_net_eth0_bytes_in no help text";
    EXPECT_TRUE(allowed) << "promtool: " << p;
  }
}

// Eight threads create, update and roll the same metrics while another keeps scraping. No update
// may be lost, and the totals must match exactly at the end.
TEST(InstrumentationTest, ConcurrentUpdatesWhileScraping) {
  CapturedLog log;
  auto i = Fresh(log);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      Scrape s = ScrapeMetrics(*i->MetricsHTTPHandler(), "gzip");
      EXPECT_EQ(s.status, 200);
      i->Throughputs();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // The workers fetch their metrics inside the thread, so that creation of the same pair is
      // raced too, not only the updates.
      auto hits = i->Counter("cache", "hits");
      auto bytes = i->Throughput("downstream", "bytes_out_persec");
      auto stored = i->Gauge("cache", "files_stored");
      auto fam_in = i->Counters("in", "requests", {"code", "method"});
      auto fam = i->Counters("protobuf", "requests", {"code", "method"});
      const std::string method = t % 2 ? "GET" : "PUT";
      for (int k = 0; k < kRounds; ++k) {
        hits->Add(1);
        bytes->Add(10, 1000);
        stored->Add(1);
        // Looks the counter up again in each round, unlike the metrics above, to put load on the
        // family's own get-or-create path.
        fam->Counter({{"code", "200"}, {"method", "GET"}})->Add(1);
        if (k % 100 == 0) {
          fam_in->Counter({{"code", "200"}, {"method", method}})->Add(1);
          i->Logger().Debug("in request");
          // Rolling reads move only the baseline; run from several threads here, they must leave
          // the totals checked below untouched.
          hits->RollingRead();
          bytes->RollingRead();
        }
      }
    });
  }
  // The workers are joined before the flag is set, so the scraper keeps running for as long as
  // there are updates.
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  const double total = kThreads * kRounds;
  EXPECT_EQ(i->Counter("cache", "hits")->Read(), total);
  auto meter = i->Throughput("downstream", "bytes_out_persec");
  // An empty transfer leaves the totals alone but gives the meter one last update with no worker
  // running. The expected rate is 10 bytes per 1000 nanoseconds, that is 1e7 bytes per second.
  meter->Add(0, 0);
  EXPECT_EQ(meter->Read(),
            (ThroughputReading{static_cast<uint64_t>(10 * total), static_cast<uint64_t>(1000 * total), 1e7}));
  EXPECT_EQ(i->Gauge("cache", "files_stored")->Read(), total);
  auto served = Served(*i);
  EXPECT_EQ(served["zoq_agent_protobuf_requests"].samples[0].value, total);
  // Odd threads count under GET and even ones under PUT, so the family's samples have to be
  // summed. A thread adds 1 at k = 0, 100, up to 19900, which is 200 times, and eight threads make
  // 1600.
  double logged = 0;
  for (const auto& s : served["zoq_agent_in_requests"].samples) logged += s.value;
  EXPECT_EQ(logged, kThreads * (kRounds / 100));
}

}  // namespace
}  // namespace spedra::i15n
