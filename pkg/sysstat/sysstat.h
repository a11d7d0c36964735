// System statistics from /proc and statvfs: CPU times and percentages,
// the CPU use of one process, memory, load averages, per-interface network
// counters, interface addresses and the disk usage of a path.
//
//   sysstat::Stats stats;                       // the real /proc
//   auto mem = stats.VirtualMemory();           // Result<VirtualMemoryStat>
//   auto pct = stats.CPUPercent(mtime::Second); // waits one second
//
// Units: CPU times in seconds (jiffies divided by the clock tick rate),
// percentages from 0 to 100 of all CPUs together (a process's percentage
// is of one CPU, as "top" shows it), memory and disk in bytes.
//
// A Source names where the figures come from: the root of a /proc tree
// (tests lay out a directory of the same files), the clock and the sleep
// of the sampled figures, and the lister of interface addresses. Every
// failure is an error value naming the file or call that failed; a file
// that exists but does not read as expected is "<path>: <what>".
//
// Stats is also the interface of the figures: tests derive from it to
// make a figure fail the way another platform would.
//
// Thread safety: a Stats holds only its Source and may be used by any
// number of threads at once, provided the Source's functions may.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace spedra::sysstat {

struct TimesStat {
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0, Guest = 0,
         GuestNice = 0;
};

struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Available = 0;  // what new processes can get without swapping
  uint64_t Used = 0;       // total less free, buffers and page cache
  uint64_t Free = 0;       // strictly unused
};

struct UsageStat {
  uint64_t Total = 0, Free = 0, Used = 0;  // Free: what an unprivileged user may still use
  uint64_t InodesTotal = 0, InodesUsed = 0, InodesFree = 0;
};

struct AvgStat {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};

struct IOCountersStat {
  std::string Name;
  uint64_t BytesSent = 0, BytesRecv = 0, PacketsSent = 0, PacketsRecv = 0;
  uint64_t Errin = 0, Errout = 0, Dropin = 0, Dropout = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
// The addresses of one interface as "address/prefix length"
// ("192.168.1.20/24", "fe80::1/64"); an error when there is no such
// interface or its addresses cannot be listed.
using AddressLister = std::function<merrors::Result<std::vector<std::string>>(const std::string& name)>;

// The answer for a figure this platform does not have (tests return it to
// stand for another platform); callers leave it out without an error.
inline constexpr merrors::Sentinel ErrNotImplemented{"not implemented yet"};

struct Source {
  std::string proc_root = "/proc";
  Clock now = std::chrono::steady_clock::now;
  Sleeper sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  AddressLister interface_addresses;  // empty: the system's (getifaddrs)

  // The real clock, sleep and addresses over another /proc tree.
  static Source At(std::string root) {
    Source s;
    s.proc_root = std::move(root);
    return s;
  }
};

class Stats {
 public:
  explicit Stats(Source source = Source());
  virtual ~Stats() = default;

  // The machine's cumulative CPU times, all CPUs together.
  virtual merrors::Result<TimesStat> CPUTimes() const;
  // The machine's CPU use over `interval`, all CPUs together.
  virtual merrors::Result<double> CPUPercent(mtime::Duration interval) const;
  // The number of logical CPUs.
  virtual merrors::Result<int> LogicalCPUCount() const;
  // Fails when there is no process `pid`.
  virtual merrors::Status ProcessExists(int pid) const;
  // The CPU use of process `pid` over `interval`, in percent of one CPU.
  virtual merrors::Result<double> ProcessCPUPercent(int pid, mtime::Duration interval) const;
  virtual merrors::Result<VirtualMemoryStat> VirtualMemory() const;
  virtual merrors::Result<AvgStat> LoadAvg() const;
  // Cumulative counters of every interface, in the kernel's order.
  virtual merrors::Result<std::vector<IOCountersStat>> NetIOCounters() const;
  virtual merrors::Result<std::vector<std::string>> InterfaceAddresses(const std::string& name) const;
  // The file system that holds `path`.
  virtual merrors::Result<UsageStat> DiskUsage(const std::string& path) const;

 private:
  merrors::Result<std::string> Read(const std::string& relative) const;
  merrors::Result<double> ProcessCPUSeconds(int pid) const;

  Source source_;
};

// The file system that holds `path`, from statvfs.
merrors::Result<UsageStat> DiskUsage(const std::string& path);

// The system's interface addresses (getifaddrs).
merrors::Result<std::vector<std::string>> SystemInterfaceAddresses(const std::string& name);

// The kernel's clock ticks per second of /proc CPU times.
long ClockTicks();

}  // namespace spedra::sysstat
