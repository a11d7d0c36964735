/*
 * Runs Stats against a temporary directory laid out like /proc, then once against the real system.
 * The fake tests write the files, point a Source at the directory and compare exact figures. For
 * sampled percentages the fake sleep rewrites the files, so the second sample differs without any
 * real waiting. The real test can check only ranges and a few facts, such as the loopback address,
 * because its figures change from run to run.
 */
#include "pkg/sysstat/sysstat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace spedra::sysstat {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A directory laid out like /proc, removed at the end.
class FakeProc {
 public:
  FakeProc() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/sysstat_test.XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~FakeProc() { fs::remove_all(root_); }
  // Replaces the whole file, which lets a test change a figure halfway through. Parent directories
  // are created as needed, so writing "4242/stat" also makes the process directory that
  // ProcessExists looks for.
  void Write(const std::string& relative, const std::string& text) const {
    fs::path p = fs::path(root_) / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next read.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Converts ticks to seconds with the same rate as the code under test, so expected values hold
// whatever the system's tick rate is.
double Ticks(double n) { return n / static_cast<double>(ClockTicks()); }

TEST(FakeProcTest, CPUTimesAndCounts) {
  FakeProc proc;
  // The summary columns all differ, so two swapped columns would show up as a wrong value.
  proc.Write("stat",
             "cpu  1000 200 300 4000 500 60 70 80 90 10\n"
             "cpu0 500 100 150 2000 250 30 35 40 45 5\n"
             "cpu1 500 100 150 2000 250 30 35 40 45 5\n"
             "intr 12345\n");
  proc.Write("cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\nmodel name\t: x\n");
  Stats stats(Source::At(proc.root()));
  auto t = stats.CPUTimes();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_DOUBLE_EQ(t->User, Ticks(1000));
  EXPECT_DOUBLE_EQ(t->Nice, Ticks(200));
  EXPECT_DOUBLE_EQ(t->System, Ticks(300));
  EXPECT_DOUBLE_EQ(t->Idle, Ticks(4000));
  EXPECT_DOUBLE_EQ(t->Iowait, Ticks(500));
  EXPECT_DOUBLE_EQ(t->Irq, Ticks(60));
  EXPECT_DOUBLE_EQ(t->Softirq, Ticks(70));
  EXPECT_DOUBLE_EQ(t->Steal, Ticks(80));
  EXPECT_DOUBLE_EQ(t->Guest, Ticks(90));
  EXPECT_DOUBLE_EQ(t->GuestNice, Ticks(10));
  EXPECT_EQ(*stats.LogicalCPUCount(), 2);

  // Without "processor" lines the per-CPU lines of stat count.
  proc.Write("cpuinfo", "Hardware\t: something\n");
  // Finds "cpu0" and "cpu1"; counting the summary line too would give 3.
  EXPECT_EQ(*stats.LogicalCPUCount(), 2);
  // Old kernels with only the first four columns.
  proc.Write("stat", "cpu 1 2 3 4\n");
  auto old = stats.CPUTimes();
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->Idle, Ticks(4));
  // The line ends after the idle column, so steal time keeps its default.
  EXPECT_EQ(old->Steal, 0);
}

TEST(FakeProcTest, SampledPercentagesReadTheFilesAgainAfterTheWait) {
  FakeProc proc;
  proc.Write("stat", "cpu  100 0 100 700 100 0 0 0 50 0\n");
  proc.Write("4242/stat", "4242 (my (odd) cmd) S 1 4242 4242 0 -1 4194560 1 0 0 0 300 100 0 0 20 0 3 0 12 1 1\n");
  // Starts at the clock's epoch; only differences between readings matter.
  auto fake_now = std::chrono::steady_clock::time_point();
  std::vector<std::chrono::nanoseconds> waits;
  Source src = Source::At(proc.root());
  src.now = [&] { return fake_now; };
  // Stands for the wait: records the duration, moves the fake clock by it and puts the later
  // counters in place. The lambdas capture local variables by reference, so those must outlive
  // `stats`.
  src.sleep = [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    fake_now += d;
    // One second later: 150 of 400 new ticks busy (guest time does not
    // count twice); the process used 50 ticks more.
    proc.Write("stat", "cpu  200 0 150 900 150 0 0 0 80 0\n");
    proc.Write("4242/stat", "4242 (my (odd) cmd) S 1 4242 4242 0 -1 4194560 1 0 0 0 330 120 0 0 20 0 3 0 12 1 1\n");
  };
  Stats stats(src);
  auto machine = stats.CPUPercent(mtime::Duration(1s));
  ASSERT_TRUE(machine) << machine.error().Message();
  // Busy time goes from 200 to 350 ticks and the total from 1000 to 1400, which is 37.5 percent.
  // Adding the guest column, which rises from 50 to 80, would change the result.
  EXPECT_DOUBLE_EQ(*machine, 150.0 / 400.0 * 100);
  EXPECT_TRUE(stats.ProcessExists(4242));
  EXPECT_FALSE(stats.ProcessExists(4243));
  // The sleep of the CPUPercent call already wrote the later process file. Without this reset both
  // samples would be equal and the result 0.
  proc.Write("4242/stat", "4242 (my (odd) cmd) S 1 4242 4242 0 -1 4194560 1 0 0 0 300 100 0 0 20 0 3 0 12 1 1\n");
  auto process = stats.ProcessCPUPercent(4242, mtime::Duration(1s));
  ASSERT_TRUE(process) << process.error().Message();
  // User and system time go from 300 + 100 to 330 + 120 ticks, so 50 ticks in one fake second; at
  // 100 ticks per second that is 50 percent. The tolerance absorbs floating-point rounding.
  EXPECT_NEAR(*process, Ticks(50) * 100, 1e-9);
  // One wait per percentage, each of the length asked for.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST(FakeProcTest, IdleMachineAndBusyMachineBounds) {
  FakeProc proc;
  proc.Write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  Source src = Source::At(proc.root());
  std::string next;
  // Reads `next` when called, so each case sets it just before sampling.
  src.sleep = [&](std::chrono::nanoseconds) { proc.Write("stat", next); };
  Stats stats(src);
  next = "cpu  100 0 100 900 100 0 0 0 0 0\n";  // nothing busy
  EXPECT_EQ(*stats.CPUPercent(mtime::Duration(1s)), 0);
  // The previous sleep left its own counters behind, so the starting point is written again.
  proc.Write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  // User time grows by 200 ticks and so does the total, which gives exactly 100.
  next = "cpu  300 0 100 700 100 0 0 0 0 0\n";  // all of it busy
  EXPECT_EQ(*stats.CPUPercent(mtime::Duration(1s)), 100);
}

TEST(FakeProcTest, MemoryLoadAndNetwork) {
  FakeProc proc;
  // HugePages_Total has no unit and must not disturb the parsing of the other lines.
  proc.Write("meminfo",
             "MemTotal:       16000000 kB\n"
             "MemFree:         1000000 kB\n"
             "MemAvailable:    9000000 kB\n"
             "Buffers:          500000 kB\n"
             "Cached:          6000000 kB\n"
             "SwapCached:            0 kB\n"
             "SReclaimable:     500000 kB\n"
             "HugePages_Total:       0\n");
  proc.Write("loadavg", "0.52 1.58 2.59 1/123 4567\n");
  proc.Write("net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
             "colls carrier compressed\n"
             "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
             "  eth0: 123456789012 2000 3 4 5 6 7 8 987654321 1000 9 10 11 12 13 14\n");
  Stats stats(Source::At(proc.root()));
  auto m = stats.VirtualMemory();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Total, 16000000ull * 1024);
  EXPECT_EQ(m->Free, 1000000ull * 1024);
  EXPECT_EQ(m->Available, 9000000ull * 1024) << "available, which is more than free";
  // Free memory, buffers, page cache and reclaimable slab add up to 8000000 kB, which leaves the
  // other 8000000 kB as used.
  EXPECT_EQ(m->Used, (16000000ull - 1000000 - 500000 - 6000000 - 500000) * 1024);

  auto l = stats.LoadAvg();
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->Load1, 0.52);
  EXPECT_DOUBLE_EQ(l->Load5, 1.58);
  EXPECT_DOUBLE_EQ(l->Load15, 2.59);

  auto n = stats.NetIOCounters();
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(n->size(), 2u);
  // Index 1 because "lo" comes first in the file and that order is kept. The received byte count
  // does not fit in 32 bits, so a narrower counter would fail here.
  const IOCountersStat& eth = (*n)[1];
  EXPECT_EQ(eth.Name, "eth0");
  EXPECT_EQ(eth.BytesRecv, 123456789012u);
  EXPECT_EQ(eth.PacketsRecv, 2000u);
  EXPECT_EQ(eth.Errin, 3u);
  EXPECT_EQ(eth.Dropin, 4u);
  EXPECT_EQ(eth.BytesSent, 987654321u);
  EXPECT_EQ(eth.PacketsSent, 1000u);
  EXPECT_EQ(eth.Errout, 9u);
  EXPECT_EQ(eth.Dropout, 10u);

  // No MemAvailable (kernels before 3.14): free plus caches.
  proc.Write("meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n");
  // The same Stats sees the new file because each call reads again: 100 + 50 + 200 = 350 kB.
  EXPECT_EQ(stats.VirtualMemory()->Available, 350u * 1024);
}

TEST(FakeProcTest, MissingAndDamagedFiles) {
  FakeProc proc;
  Stats stats(Source::At(proc.root()));
  // The methods return different Result types, so each lambda reduces its call to an optional
  // error that one loop can check.
  struct Case {
    const char* name;
    std::function<std::optional<merrors::Error>()> call;
    std::string want;
  } cases[] = {
      {"stat",
       [&] {
         auto r = stats.CPUTimes();
         return r ? std::nullopt : std::optional(r.error());
       },
       "open " + proc.root() + "/stat: no such file or directory"},
      {"meminfo",
       [&] {
         auto r = stats.VirtualMemory();
         return r ? std::nullopt : std::optional(r.error());
       },
       "open " + proc.root() + "/meminfo: no such file or directory"},
      {"loadavg",
       [&] {
         auto r = stats.LoadAvg();
         return r ? std::nullopt : std::optional(r.error());
       },
       "open " + proc.root() + "/loadavg: no such file or directory"},
      {"net/dev",
       [&] {
         auto r = stats.NetIOCounters();
         return r ? std::nullopt : std::optional(r.error());
       },
       "open " + proc.root() + "/net/dev: no such file or directory"},
  };
  // The directory is still empty here, so these calls fail on opening the file.
  for (const Case& c : cases) {
    auto err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Message(), c.want);
  }
  // Five fields pass the length check, so it is the "x" that fails.
  proc.Write("stat", "cpu 1 2 x 4\n");
  EXPECT_EQ(stats.CPUTimes().error().Message(), proc.root() + "/stat: bad cpu field");
  proc.Write("loadavg", "high\n");
  EXPECT_EQ(stats.LoadAvg().error().Message(), proc.root() + "/loadavg: bad load averages");
  proc.Write("meminfo", "Nothing: 1 kB\n");
  EXPECT_EQ(stats.VirtualMemory().error().Message(), proc.root() + "/meminfo: no MemTotal or MemFree");
  // Without a closing parenthesis there is no telling where the command name ends. The first
  // sample already fails, so the interval of 0 plays no part.
  proc.Write("1/stat", "1 (init\n");
  EXPECT_EQ(stats.ProcessCPUPercent(1, mtime::Duration(0)).error().Message(), proc.root() + "/1/stat: no command");
}

// Needs a Linux system with a mounted /proc and a loopback interface, and really sleeps for two
// intervals of 200 ms.
TEST(RealSystemTest, SaneRanges) {
  Stats stats;
  auto t = stats.CPUTimes();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_GT(t->User + t->System + t->Idle, 0);
  auto count = stats.LogicalCPUCount();
  ASSERT_TRUE(count);
  EXPECT_GE(*count, 1);
  EXPECT_LE(*count, 4096);
  auto pct = stats.CPUPercent(mtime::Duration(200ms));
  ASSERT_TRUE(pct);
  EXPECT_GE(*pct, 0);
  EXPECT_LE(*pct, 100);
  ASSERT_TRUE(stats.ProcessExists(getpid()));
  auto mine = stats.ProcessCPUPercent(getpid(), mtime::Duration(200ms));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_GE(*mine, 0);
  // A process may use every CPU at once, so the limit is 100 per CPU, with 1 more to allow for
  // rounding.
  EXPECT_LE(*mine, 100.0 * *count + 1);
  auto m = stats.VirtualMemory();
  ASSERT_TRUE(m);
  // 16u << 20 is 16 MiB, a low bar that shows the value was scaled to bytes.
  EXPECT_GT(m->Total, 16u << 20);
  EXPECT_LE(m->Available, m->Total);
  EXPECT_LE(m->Used, m->Total);
  EXPECT_LE(m->Free, m->Total);
  auto l = stats.LoadAvg();
  ASSERT_TRUE(l);
  EXPECT_GE(l->Load1, 0);
  auto n = stats.NetIOCounters();
  ASSERT_TRUE(n);
  std::vector<std::string> names;
  for (const auto& c : *n) names.push_back(c.Name);
  EXPECT_THAT(names, Contains("lo"));
  auto lo = stats.InterfaceAddresses("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_THAT(*lo, Contains("127.0.0.1/8"));
  // An unknown name is an error, unlike a known interface without addresses.
  EXPECT_FALSE(stats.InterfaceAddresses("no-such-if0"));
  auto d = DiskUsage("/");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_GT(d->Total, 0u);
  EXPECT_LE(d->Free, d->Total);
  EXPECT_LE(d->Used, d->Total);
  EXPECT_LE(d->InodesUsed, d->InodesTotal);
  auto missing = DiskUsage("/no/such/dir");
  ASSERT_FALSE(missing);
  // The message names the call and the path, followed by the system's text for the error.
  EXPECT_EQ(missing.error().Message(), "statvfs /no/such/dir: no such file or directory");
}

}  // namespace
}  // namespace spedra::sysstat
