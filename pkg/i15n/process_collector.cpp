/*
 * Produces metric families about the running process from the text files under a proc root. Each
 * Collect call reads those files afresh and appends to the caller's vector; the collectors keep
 * nothing but the root path, so concurrent scrapes share no changing state. A file that cannot be
 * opened or a number that does not parse leaves out the figures that depend on it, and the others
 * are still delivered.
 */
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/i15n/registry.h"

namespace spedra::i15n {
namespace {

// Reads until the end of the stream instead of asking for the size, which proc files report as 0.
// An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole string has to be a number: strtod stops at the first character it cannot use, so
// "12kB" ends early and is refused.
std::optional<double> ParseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// The soft limit of one row of <pid>/limits; "unlimited" as the largest
// 64-bit value.
std::optional<double> SoftLimit(const std::string& limits, const std::string& row) {
  // Takes the text between the row name and the end of its line and reads the first word. "Max
  // open files  1024  4096  files" gives 1024, the soft limit. Without a newline the computed
  // length is huge and substr clamps it to the end.
  size_t at = limits.find(row);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(limits.substr(at + row.size(), limits.find('\n', at) - at - row.size()));
  std::string soft;
  line >> soft;
  if (soft == "unlimited") return 18446744073709551615.0;
  return ParseNumber(soft);
}

// The sample needs its own copy of the name, made first, because name is moved from in the return
// expression.
MetricFamily Gauge(std::string name, std::string help, double v) {
  std::string sample = name;
  return {std::move(name), std::move(help), MetricType::kGauge, {{sample, {}, v, std::nullopt}}};
}

// Names lists what may be produced, while Collect delivers what could be read. The names used in
// both have to agree, since the registry checks for duplicates by Names alone.
class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(std::string root) : root_(std::move(root)) {}

  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    // The stat file gives times in clock ticks and resident memory in pages; these two factors
    // turn them into seconds and bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto stat = ReadFile(root_ + "/self/stat")) {
      // Fields after the command name, which may hold blanks and ")".
      size_t close = stat->rfind(')');
      // The last ")" ends the command name whatever the name contains: "7 (a) b) S 1" leaves "S
      // 1".
      if (close != std::string::npos) {
        std::istringstream in(stat->substr(close + 1));
        std::vector<std::string> f;
        for (std::string t; in >> t;) f.push_back(t);
        // f[0] is field 3 (state) of proc(5).
        if (f.size() > 21) {
          // An index here is the proc(5) field number less 3: utime is field 14, so f[11]. The
          // highest one used is f[21] for rss, which the size check covers.
          auto utime = ParseNumber(f[11]);
          auto stime = ParseNumber(f[12]);
          // The total needs both parts; with one missing, the figure is left out rather than
          // reported too low.
          if (utime && stime) {
            out.push_back({"process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.",
                           MetricType::kCounter,
                           {{"process_cpu_seconds_total", {}, (*utime + *stime) / ticks, std::nullopt}}});
          }
          if (auto vsize = ParseNumber(f[20])) {
            out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", *vsize));
          }
          if (auto rss = ParseNumber(f[21])) {
            out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", *rss * page));
          }
          // The start time counts ticks since boot, so the boot time is added: 5000 ticks at 100
          // per second means 50 s after boot.
          auto start = ParseNumber(f[19]);
          auto boot = BootTime();
          if (start && boot) {
            out.push_back(Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                                *boot + *start / ticks));
          }
        }
      }
    }
    if (DIR* d = opendir((root_ + "/self/fd").c_str())) {
      double n = 0;
      while (dirent* e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe): a stream of this call alone
        // The entries "." and ".." are part of any directory listing and stand for no descriptor.
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
      }
      closedir(d);
      out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", n));
    }
    if (auto limits = ReadFile(root_ + "/self/limits")) {
      if (auto v = SoftLimit(*limits, "Max open files")) {
        out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.", *v));
      }
      if (auto v = SoftLimit(*limits, "Max address space")) {
        out.push_back(
            Gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", *v));
      }
    }
  }

 private:
  std::optional<double> BootTime() const {
    auto stat = ReadFile(root_ + "/stat");
    if (!stat) return std::nullopt;
    // The newline ties the match to the start of a line; the 7 below is the length of this search
    // text.
    size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(stat->substr(at + 7));
    std::string v;
    in >> v;
    return ParseNumber(v);
  }

  const std::string root_;
};

class RuntimeCollector : public Collector {
 public:
  explicit RuntimeCollector(std::string root) : root_(std::move(root)) {}
  std::vector<std::string> Names() const override { return {"runtime_threads"}; }
  void Collect(std::vector<MetricFamily>& out) const override {
    auto status = ReadFile(root_ + "/self/status");
    if (!status) return;
    // The 9 below is the length of this search text, and the extraction skips the blank space
    // before the number.
    size_t at = status->find("\nThreads:");
    if (at == std::string::npos) return;
    std::istringstream in(status->substr(at + 9));
    std::string v;
    in >> v;
    if (auto n = ParseNumber(v)) {
      out.push_back(Gauge("runtime_threads", "Number of OS threads of this process.", *n));
    }
  }

 private:
  const std::string root_;
};

}  // namespace

// The root is not opened here, so a wrong one shows up as absent figures at scrape time and not as
// an error.
std::shared_ptr<Collector> NewProcessCollector(std::string proc_root) {
  return std::make_shared<ProcessCollector>(std::move(proc_root));
}

std::shared_ptr<Collector> NewRuntimeCollector(std::string proc_root) {
  return std::make_shared<RuntimeCollector>(std::move(proc_root));
}

}  // namespace spedra::i15n
