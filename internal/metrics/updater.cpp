/*
 * Samples host and process figures and publishes them as gauges. The constructor fetches the
 * handles whose names are fixed, Init records the values that are set once, and each Run starts
 * one thread per collector and joins them all. Collectors share only members that stay constant
 * after construction and one configuration snapshot, and each sets its own gauges, so the class
 * needs no lock. Network gauges are the exception to the fixed handles: their names come from the
 * interfaces found during the pass.
 */
#include "internal/metrics/updater.h"

#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "pkg/i15n/logger_setup.h"
#include "pkg/mio/max_open_files.h"
#include "pkg/msync/thread.h"
#include "product.h"

namespace spedra::metrics {
namespace {

// Both CPU percentages block for this long, but on separate threads, so a pass waits for about one
// interval and not two.
constexpr mtime::Duration kSampleTime = mtime::Duration(1'000'000'000);

using GaugePtr = std::shared_ptr<i15n::Gauge>;

class StandardUpdater : public Updater {
 public:
  // Members are initialised in the order of their declaration, and logger_ reads instrm_, so
  // instrm_ has to stay declared before it. The null or zero test fields of the configuration are
  // replaced by the real sources here, which lets the collectors use them without checks.
  explicit StandardUpdater(UpdaterConfig cfg)
      : instrm_(std::move(cfg.Instrm)),
        cfg_(std::move(cfg.AgentCfg)),
        stats_(cfg.Stats ? std::move(cfg.Stats) : std::make_shared<const sysstat::Stats>()),
        pid_(cfg.Pid != 0 ? cfg.Pid : static_cast<int>(getpid())),
        max_open_files_(cfg.MaxOpenFiles ? std::move(cfg.MaxOpenFiles) : [] { return mio::MaxOpenFiles(); }),
        logger_(instrm_->Logger().With(
            {mlog::String("component", "metricsupdater"), mlog::Uint("subprocess_id", i15n::NewID())})) {
    auto cpu = [&](std::string_view name) { return instrm_->Gauge("sys_cpu", name); };
    process_percent_ = cpu("process_percent");
    percent_ = cpu("percent");
    user_ = cpu("user_jiffies");
    system_ = cpu("system_jiffies");
    idle_ = cpu("idle_jiffies");
    nice_ = cpu("nice_jiffies");
    iowait_ = cpu("iowait_jiffies");
    softirq_ = cpu("softirq_jiffies");
    steal_ = cpu("steal_jiffies");
    guest_ = cpu("guest_jiffies");
    guestnice_ = cpu("guestnice_jiffies");
    total_ = cpu("total_jiffies");
    auto disk = [&](std::string_view name) { return instrm_->Gauge("sys_disk", name); };
    disk_total_ = disk("bytes_total");
    disk_used_ = disk("bytes_used");
    disk_free_ = disk("bytes_free");
    inodes_total_ = disk("inodes_total");
    inodes_used_ = disk("inodes_used");
    inodes_free_ = disk("inodes_free");
    load1_ = instrm_->Gauge("sys_load", "1");
    load5_ = instrm_->Gauge("sys_load", "5");
    load15_ = instrm_->Gauge("sys_load", "15");
    mem_total_ = instrm_->Gauge("sys_mem", "bytes_total");
    mem_used_ = instrm_->Gauge("sys_mem", "bytes_used");
    mem_free_ = instrm_->Gauge("sys_mem", "bytes_free");
  }

  // Nothing is left to release, because Run joins its threads before it returns.
  merrors::Status Cleanup() override { return {}; }

  // The info counter accumulates over calls while the gauge is overwritten, so a second call
  // changes only the former.
  merrors::Status Init() override {
    instrm_->Counters("", "info", {"version"})->Counter({{"version", std::string(Version)}})->Add(1);
    instrm_->Gauge("sys", "max_open_files")->Set(static_cast<double>(max_open_files_()));
    return {};
  }

  merrors::Status Run(herdly::SignalReceiver) override {
    // Loaded once per pass: Disk and Network see the same configuration, and a change made
    // meanwhile takes effect with the next Run. The lambdas hold the shared pointer by value to
    // keep the snapshot alive.
    std::shared_ptr<const config::Config> c = cfg_->Load();
    const std::function<void()> collectors[] = {
        [this] { ProcessCPU(); },
        [this] { MachineCPU(); },
        [this] { CPUTimes(); },
        [this, c] { Disk(*c); },
        [this] { Load(); },
        [this] { Memory(); },
        [this, c] { Network(c->LastUsedIP); },
    };
    std::vector<std::thread> threads;
    for (const auto& collect : collectors) {
      auto t = msync::StartThread(collect);
      if (t) {
        threads.push_back(std::move(*t));
      } else {
        collect();  // no thread to spare: collect here instead
      }
    }
    // Destroying a std::thread that is still joinable ends the process, and the collectors use
    // this object, so each one must be joined before returning.
    for (auto& t : threads) t.join();
    return {};
  }

 private:
  // Puts the error ahead of the extra fields; `more` is taken by value so that it can be extended
  // here.
  void LogError(std::string_view msg, const merrors::Error& err, std::vector<mlog::Field> more = {}) const {
    more.insert(more.begin(), mlog::Err(err));
    logger_.Error(msg, more);
  }
  // Tells a figure the platform does not offer from a real failure. MachineCPU, CPUTimes and Load
  // skip the log line for it, which would otherwise repeat on every pass.
  static bool NotImplemented(const merrors::Error& err) { return merrors::Is(err, sysstat::ErrNotImplemented); }

  void ProcessCPU() {
    if (auto exists = stats_->ProcessExists(pid_); !exists) {
      LogError("process.NewProcess error", exists.error(), {mlog::Int("pid", pid_)});
      return;
    }
    auto pct = stats_->ProcessCPUPercent(pid_, kSampleTime);
    if (!pct) {
      LogError("process.CPUPercent error", pct.error(), {mlog::Int("pid", pid_)});
      return;
    }
    auto count = stats_->LogicalCPUCount();
    if (!count) {
      LogError("cpu.Counts(true) error", count.error());
      return;
    }
    // The sample is in percent of one CPU, so 80 on four logical CPUs becomes 20. A count of zero
    // would divide by zero and leaves the gauge untouched.
    if (*count > 0) process_percent_->Set(*pct / *count);
  }

  void MachineCPU() {
    auto pct = stats_->CPUPercent(kSampleTime);
    if (!pct) {
      if (!NotImplemented(pct.error())) LogError("cpu.Percent error", pct.error());
      return;
    }
    percent_->Set(*pct);
  }

  // Irq time has no gauge of its own but does enter the total, so the total can exceed the sum of
  // the parts shown.
  void CPUTimes() {
    auto t = stats_->CPUTimes();
    if (!t) {
      if (!NotImplemented(t.error())) LogError("cpu.Times error", t.error());
      return;
    }
    user_->Set(t->User);
    system_->Set(t->System);
    idle_->Set(t->Idle);
    nice_->Set(t->Nice);
    iowait_->Set(t->Iowait);
    softirq_->Set(t->Softirq);
    steal_->Set(t->Steal);
    guest_->Set(t->Guest);
    guestnice_->Set(t->GuestNice);
    // Guest time is part of user and nice time already.
    total_->Set(t->User + t->System + t->Nice + t->Iowait + t->Irq + t->Softirq + t->Steal + t->Idle);
  }

  void Disk(const config::Config& c) {
    // The file system the cache is written to; a relative CacheDir lies
    // under the persist directory, as the store opens it.
    const std::string dir = c.CacheDir.empty() ? std::string(".") : c.JoinPath(c.CacheDir);
    auto u = stats_->DiskUsage(dir);
    if (!u) {
      LogError("disk.Usage error", u.error(), {mlog::String("dir", dir)});
      return;
    }
    disk_total_->Set(static_cast<double>(u->Total));
    disk_used_->Set(static_cast<double>(u->Used));
    disk_free_->Set(static_cast<double>(u->Free));
    inodes_total_->Set(static_cast<double>(u->InodesTotal));
    inodes_used_->Set(static_cast<double>(u->InodesUsed));
    inodes_free_->Set(static_cast<double>(u->InodesFree));
  }

  void Load() {
    auto l = stats_->LoadAvg();
    if (!l) {
      if (!NotImplemented(l.error())) LogError("load.Avg error", l.error());
      return;
    }
    load1_->Set(l->Load1);
    load5_->Set(l->Load5);
    load15_->Set(l->Load15);
  }

  // The free gauge carries available memory, which includes reclaimable caches, so used and free
  // need not add up to the total.
  void Memory() {
    auto m = stats_->VirtualMemory();
    if (!m) {
      LogError("mem.VirtualMemory error", m.error());
      return;
    }
    mem_total_->Set(static_cast<double>(m->Total));
    mem_used_->Set(static_cast<double>(m->Used));
    mem_free_->Set(static_cast<double>(m->Available));
  }

  // Gauges are looked up by name on each pass, since the interfaces that match can change between
  // passes. "Wi-Fi 2" yields names such as wi_fi_2_bytes_out.
  void Network(const std::string& ip) {
    auto counters = stats_->NetIOCounters();
    if (!counters) {
      LogError("net.IOCounters error", counters.error());
      return;
    }
    for (const sysstat::IOCountersStat& c : *counters) {
      if (!interfaceContainsIP(*stats_, c.Name, ip)) continue;
      const std::string prefix = metricName(c.Name);
      const std::pair<const char*, uint64_t> values[] = {
          {"_bytes_out", c.BytesSent},    {"_bytes_in", c.BytesRecv}, {"_packets_out", c.PacketsSent},
          {"_packets_in", c.PacketsRecv}, {"_errors_in", c.Errin},    {"_errors_out", c.Errout},
          {"_drop_in", c.Dropin},         {"_drop_out", c.Dropout},
      };
      for (const auto& [suffix, value] : values) {
        instrm_->Gauge("sys_net", prefix + suffix)->Set(static_cast<double>(value));
      }
    }
  }

  // Constant after construction.
  const std::shared_ptr<i15n::I15N> instrm_;
  const config::RunningConfigPtr cfg_;
  const std::shared_ptr<const sysstat::Stats> stats_;
  const int pid_;
  const std::function<int64_t()> max_open_files_;
  const mlog::Logger logger_;
  // Handles fetched once in the constructor; each is set by a single collector, so no two threads
  // of a pass write the same one.
  GaugePtr process_percent_, percent_, user_, system_, idle_, nice_, iowait_, softirq_, steal_, guest_, guestnice_,
      total_;
  GaugePtr disk_total_, disk_used_, disk_free_, inodes_total_, inodes_used_, inodes_free_;
  GaugePtr load1_, load5_, load15_;
  GaugePtr mem_total_, mem_used_, mem_free_;
};

}  // namespace

// Compares byte ranges directly, so the result does not depend on the locale. The lead byte of a
// UTF-8 sequence gives its length, and the rest of the sequence is skipped after one "_" is
// written.
std::string metricName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    // A non-ASCII character is one "_", however many bytes it takes.
    size_t len = 1;
    if (c >= 0xc0 && c < 0xe0) {
      len = 2;
    } else if (c >= 0xe0 && c < 0xf0) {
      len = 3;
    } else if (c >= 0xf0 && c < 0xf8) {
      len = 4;
    }
    // Only continuation bytes are skipped, so a sequence cut short does not swallow the character
    // after it. A stray byte such as 0xff has length 1 and becomes its own "_": "a\xffz" gives
    // "a_z".
    size_t next = i + 1;
    while (next < s.size() && next < i + len && (static_cast<unsigned char>(s[next]) & 0xc0) == 0x80) ++next;
    i = next;
  }
  return out;
}

// An empty `ip` is found in any address text, so it matches every interface that has at least one
// address and none that has no address.
bool interfaceContainsIP(const sysstat::Stats& stats, const std::string& name, std::string_view ip) {
  auto addresses = stats.InterfaceAddresses(name);
  if (!addresses) return false;
  for (const std::string& a : *addresses) {
    if (a.find(ip) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<Updater> NewStandardUpdater(UpdaterConfig cfg) {
  return std::make_shared<StandardUpdater>(std::move(cfg));
}

}  // namespace spedra::metrics
