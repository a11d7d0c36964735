/*
 * Runs the updater against a fake /proc tree in a temporary directory and reads the results back
 * through the instrumentation handle, the scraped text and the captured log. FakeMachine supplies
 * the files and interface addresses, while Harness builds the updater and gives access to what it
 * published. The two classes derived from sysstat::Stats replace single figures, either with fixed
 * samples or with the error for a figure the platform lacks. One test uses the real system
 * instead, and two tables cover the free functions.
 */
#include "internal/metrics/updater.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "product.h"

namespace spedra::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Owns a fresh directory for one test and deletes it with all its content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/metrics_updater_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  void Write(const std::string& relative, const std::string& text) const {
    fs::path p = fs::path(path_) / relative;
    // Lets callers write nested paths such as "net/dev" or "4242/stat" without preparing the
    // directories.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Converts clock ticks, the unit of /proc/stat, to the seconds the gauges hold: at 100 ticks a
// second, 1000 ticks are 10 seconds.
double Ticks(double n) { return n / static_cast<double>(sysstat::ClockTicks()); }

// The sink must stay declared ahead of instrm, whose initialiser passes it to the logger; members
// are initialised in that order.
struct Harness {
  std::shared_ptr<mlog::MemorySink> sink = std::make_shared<mlog::MemorySink>();
  std::shared_ptr<i15n::I15N> instrm = i15n::New("zoq_agent", mlog::NewTestLogger(sink), "production", "", {});

  std::shared_ptr<Updater> Make(std::shared_ptr<const sysstat::Stats> stats, const config::Config& c, int pid = 0,
                                int64_t max_open_files = 4096) {
    UpdaterConfig cfg;
    cfg.Instrm = instrm;
    cfg.AgentCfg = std::make_shared<config::RunningConfig>(c);
    cfg.Stats = std::move(stats);
    cfg.Pid = pid;
    // Replaces the real limit function, so the tests do not raise the open-files limit of the test
    // process.
    cfg.MaxOpenFiles = [max_open_files] { return max_open_files; };
    return NewStandardUpdater(std::move(cfg));
  }
  double Gauge(std::string_view component, std::string_view name) { return instrm->Gauge(component, name)->Read(); }
  std::string Scrape() { return i15n::ScrapeMetrics(*instrm->MetricsHTTPHandler()).body; }
  // Returns the messages of the error lines only. Every non-empty line of the sink must be JSON,
  // or the parse throws and the test fails.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) {
      if (l.empty()) continue;
      auto j = nlohmann::json::parse(l);
      if (j["level"] == "error") out.push_back(j["msg"]);
    }
    return out;
  }
  // Runs one pass with a fresh signal queue that nothing is sent to; Run ignores the receiver
  // anyway.
  static merrors::Status Pass(Updater& u) { return u.Run(herdly::SignalReceiver(herdly::NewSignalQueue(1))); }
};

// The sampled figures of a fake machine; the sampling itself is the
// statistics library's, tested there. Collectors run side by side, so
// files that changed during a pass would be read in any order.
class SampledFigures : public sysstat::Stats {
 public:
  using sysstat::Stats::Stats;
  // Called from a collector thread. The check on the interval pins the one-second sample without
  // anyone waiting for it.
  merrors::Result<double> CPUPercent(mtime::Duration interval) const override {
    EXPECT_EQ(interval, mtime::Duration(std::chrono::seconds(1)));
    return 37.5;
  }
  merrors::Result<double> ProcessCPUPercent(int pid, mtime::Duration interval) const override {
    EXPECT_EQ(pid, 4242);
    EXPECT_EQ(interval, mtime::Duration(std::chrono::seconds(1)));
    return 80;  // of one CPU
  }
};

// Most values differ within a line, so a gauge fed from the wrong column shows up as a wrong
// number.
struct FakeMachine {
  TempDir proc;
  TempDir cache;

  FakeMachine() {
    // The columns are user, nice, system, idle, iowait, irq, softirq, steal, guest and guest_nice,
    // so nice comes before system here.
    proc.Write("stat", "cpu  1000 200 300 4000 500 60 70 80 90 10\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
    // Four processors here against two cpu lines in "stat": the expected 20 percent holds only if
    // the count comes from this file, as two CPUs would give 40.
    proc.Write("cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\nprocessor\t: 3\n");
    proc.Write("meminfo",
               "MemTotal: 8000000 kB\nMemFree: 1000000 kB\nMemAvailable: 5000000 kB\nBuffers: 100000 kB\n"
               "Cached: 2000000 kB\nSReclaimable: 100000 kB\n");
    proc.Write("loadavg", "0.25 0.50 0.75 2/300 999\n");
    // The interface name ends at the colon and may hold spaces, as "Wi-Fi 2" does. Receive columns
    // come first: eth0 received 1000 bytes in 10 packets with 1 error and 2 drops, and sent 2000
    // in 20 with 3 and 4.
    proc.Write("net/dev",
               "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed multicast|...\n"
               "    lo: 5 5 0 0 0 0 0 0 5 5 0 0 0 0 0 0\n"
               "  eth0: 1000 10 1 2 0 0 0 0 2000 20 3 4 0 0 0 0\n"
               "Wi-Fi 2: 3000 30 5 6 0 0 0 0 4000 40 7 8 0 0 0 0\n"
               "docker0: 9 9 9 9 0 0 0 0 9 9 9 9 0 0 0 0\n");
    // Makes process 4242 exist. The test with PlatformWithoutSomeFigures also samples its CPU use
    // through the base class, as only SampledFigures overrides that call.
    proc.Write("4242/stat", "4242 (orvane-spedra) S 1 1 1 0 -1 0 0 0 0 0 300 100 0 0 20 0 9 0 1 1 1\n");
  }

  std::shared_ptr<const sysstat::Stats> Stats() {
    sysstat::Source src = sysstat::Source::At(proc.path());
    // Without real sleeping, any sampling done by the base class returns at once.
    src.sleep = [](std::chrono::nanoseconds) {};
    src.interface_addresses = [](const std::string& name) -> merrors::Result<std::vector<std::string>> {
      if (name == "lo") return std::vector<std::string>{"127.0.0.1/8"};
      if (name == "eth0") return std::vector<std::string>{"10.0.0.50/24"};
      if (name == "Wi-Fi 2") return std::vector<std::string>{"fe80::1/64", "10.0.0.5/24"};
      // docker0 ends up here although "net/dev" has counters for it, which covers an interface
      // whose addresses cannot be listed.
      return merrors::Failf("route ip+net: no such network interface");
    };
    return std::make_shared<SampledFigures>(src);
  }
};

TEST(UpdaterTest, OnePassSetsEveryGauge) {
  FakeMachine m;
  Harness h;
  config::Config c;
  c.CacheDir = m.cache.path();
  c.LastUsedIP = "10.0.0.5";
  auto u = h.Make(m.Stats(), c, 4242);
  ASSERT_TRUE(h.Pass(*u));
  EXPECT_THAT(h.Errors(), ::testing::IsEmpty());

  // 80% of one CPU is 20% of four.
  EXPECT_EQ(h.Gauge("sys_cpu", "process_percent"), 20);
  EXPECT_EQ(h.Gauge("sys_cpu", "percent"), 37.5);
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "user_jiffies"), Ticks(1000));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "system_jiffies"), Ticks(300));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "idle_jiffies"), Ticks(4000));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "nice_jiffies"), Ticks(200));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "iowait_jiffies"), Ticks(500));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "softirq_jiffies"), Ticks(70));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "steal_jiffies"), Ticks(80));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "guest_jiffies"), Ticks(90));
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "guestnice_jiffies"), Ticks(10));
  // user + system + nice + iowait + irq + softirq + steal + idle; no guest.
  EXPECT_DOUBLE_EQ(h.Gauge("sys_cpu", "total_jiffies"), Ticks(1000) + Ticks(300) + Ticks(200) + Ticks(500) + Ticks(60) +
                                                            Ticks(70) + Ticks(80) + Ticks(4000));

  // Totals stay put between the two readings and are compared exactly. Free and used amounts may
  // be changed by other processes meanwhile, so they are only checked to be above zero.
  auto disk = sysstat::DiskUsage(m.cache.path());
  ASSERT_TRUE(disk);
  EXPECT_EQ(h.Gauge("sys_disk", "bytes_total"), static_cast<double>(disk->Total));
  EXPECT_EQ(h.Gauge("sys_disk", "inodes_total"), static_cast<double>(disk->InodesTotal));
  EXPECT_GT(h.Gauge("sys_disk", "bytes_free"), 0);
  EXPECT_GT(h.Gauge("sys_disk", "inodes_used"), 0);

  EXPECT_EQ(h.Gauge("sys_load", "1"), 0.25);
  EXPECT_EQ(h.Gauge("sys_load", "5"), 0.5);
  EXPECT_EQ(h.Gauge("sys_load", "15"), 0.75);
  EXPECT_EQ(h.Gauge("sys_mem", "bytes_total"), 8000000.0 * 1024);
  EXPECT_EQ(h.Gauge("sys_mem", "bytes_free"), 5000000.0 * 1024) << "available memory, more than free";
  // Total less free, buffers, cached and reclaimable slab memory: 4800000 kB. With 5000000 kB
  // available, used and free together exceed the total.
  EXPECT_EQ(h.Gauge("sys_mem", "bytes_used"), (8000000.0 - 1000000 - 100000 - 2000000 - 100000) * 1024);

  // 10.0.0.5 is in the text of both 10.0.0.5/24 and 10.0.0.50/24.
  const std::pair<const char*, double> eth0[] = {
      {"eth0_bytes_out", 2000},    {"eth0_bytes_in", 1000},    {"eth0_packets_out", 20}, {"eth0_packets_in", 10},
      {"eth0_errors_in", 1},       {"eth0_errors_out", 3},     {"eth0_drop_in", 2},      {"eth0_drop_out", 4},
      {"wi_fi_2_bytes_out", 4000}, {"wi_fi_2_bytes_in", 3000}, {"wi_fi_2_drop_out", 8},
  };
  for (const auto& [name, want] : eth0) EXPECT_EQ(h.Gauge("sys_net", name), want) << name;
  const std::string text = h.Scrape();
  // The leading line break ties the match to the start of a line, so it has to be the sample
  // itself and not a comment line naming the metric.
  EXPECT_THAT(text, HasSubstr("\nzoq_agent_sys_net_eth0_bytes_out 2000\n"));
  EXPECT_THAT(text, Not(HasSubstr("zoq_agent_sys_net_lo_"))) << "lo carries another address";
  EXPECT_THAT(text, Not(HasSubstr("zoq_agent_sys_net_docker0_"))) << "addresses that cannot be listed never match";
}

// The configuration leaves LastUsedIP unset. The empty text is found in every address, so even lo
// is published, while docker0 stays out because its lookup fails.
TEST(UpdaterTest, EmptyLastUsedIPMatchesEveryInterfaceWithAnAddress) {
  FakeMachine m;
  Harness h;
  config::Config c;
  c.CacheDir = m.cache.path();
  auto u = h.Make(m.Stats(), c, 4242);
  ASSERT_TRUE(h.Pass(*u));
  const std::string text = h.Scrape();
  for (const char* name : {"lo", "eth0", "wi_fi_2"}) {
    EXPECT_THAT(text, HasSubstr(std::string("zoq_agent_sys_net_") + name + "_packets_in ")) << name;
  }
  EXPECT_THAT(text, Not(HasSubstr("docker0")));
}

TEST(UpdaterTest, InitCountsTheVersionAndSetsTheOpenFilesLimit) {
  FakeMachine m;
  Harness h;
  auto u = h.Make(m.Stats(), config::Config(), 4242, 65536);
  ASSERT_TRUE(u->Init());
  ASSERT_TRUE(u->Init());  // once per agent start; two starts in one registry count two
  // Setting the gauge twice leaves the same value, whereas the info counter below has reached 2.
  EXPECT_EQ(h.Gauge("sys", "max_open_files"), 65536);
  EXPECT_THAT(h.Scrape(), HasSubstr("\nzoq_agent_info{version=\"" + std::string(Version) + "\"} 2\n"));
  EXPECT_TRUE(u->Cleanup());
}

TEST(UpdaterTest, FailingCollectorsLogAndKeepTheirGauges) {
  TempDir empty;
  Harness h;
  config::Config c;
  c.CacheDir = empty.path() + "/missing";
  // Values other than zero are planted first, so that a failing collector that reset its gauge
  // would be noticed.
  h.instrm->Gauge("sys_mem", "bytes_total")->Set(7);
  h.instrm->Gauge("sys_load", "1")->Set(3);
  sysstat::Source src = sysstat::Source::At(empty.path());
  src.sleep = [](std::chrono::nanoseconds) {};
  auto u = h.Make(std::make_shared<sysstat::Stats>(src), c, 4242);
  ASSERT_TRUE(h.Pass(*u));
  // All seven collectors fail, each with exactly one line. They run on separate threads, so the
  // order of the lines is not fixed.
  EXPECT_THAT(h.Errors(), UnorderedElementsAreArray({"process.NewProcess error", "cpu.Percent error", "cpu.Times error",
                                                     "disk.Usage error", "load.Avg error", "mem.VirtualMemory error",
                                                     "net.IOCounters error"}));
  EXPECT_EQ(h.Gauge("sys_mem", "bytes_total"), 7);
  EXPECT_EQ(h.Gauge("sys_load", "1"), 3);
  bool disk_line = false;
  for (const auto& l : h.sink->Lines()) {
    if (l.find("disk.Usage error") == std::string::npos) continue;
    auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j["dir"], empty.path() + "/missing");
    EXPECT_EQ(j["component"], "metricsupdater");
    EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("no such file or directory"));
    disk_line = true;
  }
  // Without this flag the checks in the loop would pass unnoticed if no disk line had been logged.
  EXPECT_TRUE(disk_line);
}

// A platform that lacks load averages and machine CPU figures.
class PlatformWithoutSomeFigures : public sysstat::Stats {
 public:
  using sysstat::Stats::Stats;
  merrors::Result<sysstat::AvgStat> LoadAvg() const override { return merrors::Fail(sysstat::ErrNotImplemented); }
  merrors::Result<double> CPUPercent(mtime::Duration) const override {
    return merrors::Fail(sysstat::ErrNotImplemented);
  }
  merrors::Result<sysstat::TimesStat> CPUTimes() const override { return merrors::Fail(sysstat::ErrNotImplemented); }
};

TEST(UpdaterTest, FiguresThePlatformLacksAreNotErrors) {
  FakeMachine m;
  Harness h;
  config::Config c;
  c.CacheDir = m.cache.path();
  sysstat::Source src = sysstat::Source::At(m.proc.path());
  src.sleep = [](std::chrono::nanoseconds) {};
  auto u = h.Make(std::make_shared<PlatformWithoutSomeFigures>(src), c, 4242);
  ASSERT_TRUE(h.Pass(*u));
  EXPECT_THAT(h.Errors(), ::testing::IsEmpty());
  // Load returned before setting anything, and so did CPUTimes for the total below; Memory still
  // ran, which shows that the collectors do not depend on one another.
  EXPECT_EQ(h.Gauge("sys_load", "1"), 0) << "a fresh agent keeps 0";
  EXPECT_EQ(h.Gauge("sys_cpu", "total_jiffies"), 0);
  EXPECT_EQ(h.Gauge("sys_mem", "bytes_total"), 8000000.0 * 1024);
}

TEST(UpdaterTest, RealSystemWithTheCurrentDirectory) {
  Harness h;
  config::Config c;  // CacheDir empty: the current directory's file system
  // No statistics and pid 0 select the real /proc and the test's own process. The samples now take
  // real time, and only bounds can be checked, apart from the disk total.
  auto u = h.Make(nullptr, c);
  ASSERT_TRUE(h.Pass(*u));
  EXPECT_THAT(h.Errors(), ::testing::IsEmpty());
  auto here = sysstat::DiskUsage(".");
  ASSERT_TRUE(here);
  EXPECT_EQ(h.Gauge("sys_disk", "bytes_total"), static_cast<double>(here->Total));
  const double pct = h.Gauge("sys_cpu", "percent");
  EXPECT_GE(pct, 0);
  EXPECT_LE(pct, 100);
  const double mine = h.Gauge("sys_cpu", "process_percent");
  EXPECT_GE(mine, 0);
  EXPECT_LE(mine, 100);
  EXPECT_GT(h.Gauge("sys_mem", "bytes_total"), 0);
  EXPECT_LE(h.Gauge("sys_mem", "bytes_free"), h.Gauge("sys_mem", "bytes_total"));
  EXPECT_GT(h.Gauge("sys_cpu", "total_jiffies"), 0);
  EXPECT_GE(h.Gauge("sys_load", "15"), 0);
}

TEST(MetricNameTest, Table) {
  // The two bytes of "\xc3\xa9" and the three of "\xe2\x82\xac" each form one character and give
  // one "_"; 0xff starts no sequence and does not take the "z" with it.
  const std::pair<std::string, std::string> cases[] = {
      {"eth0", "eth0"},
      {"br-1A.2", "br_1a_2"},
      {"Wi-Fi 2", "wi_fi_2"},
      {"", ""},
      {"enp0s31f6", "enp0s31f6"},
      {"Ethernet\xc3\xa9", "ethernet_"},
      {"\xe2\x82\xac"
       "x",
       "_x"},
      {"a\xffz", "a_z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(metricName(in), want) << in;
}

TEST(InterfaceContainsIPTest, Table) {
  // Only the address lookup is replaced, as interfaceContainsIP uses nothing else of the
  // statistics.
  sysstat::Source src;
  src.interface_addresses = [](const std::string& name) -> merrors::Result<std::vector<std::string>> {
    if (name == "eth0") return std::vector<std::string>{"10.0.0.50/24", "fe80::1/64"};
    if (name == "none") return std::vector<std::string>{};
    return merrors::Failf("no such network interface");
  };
  sysstat::Stats stats(src);
  // "none" exists without addresses and "gone" cannot be looked up. Both give false even for an
  // empty text, which matches eth0.
  struct Case {
    const char* name;
    const char* ip;
    bool want;
  } cases[] = {
      {"eth0", "10.0.0.5", true}, {"eth0", "10.0.0.50", true}, {"eth0", "fe80::1", true}, {"eth0", "10.0.1.5", false},
      {"eth0", "", true},         {"none", "", false},         {"gone", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(interfaceContainsIP(stats, c.name, c.ip), c.want) << c.name << " " << c.ip;
}

}  // namespace
}  // namespace spedra::metrics
